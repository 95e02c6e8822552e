// Build-time tool: writes a C++ source that embeds files as byte arrays, either brotli-packed (the
// page's files, unpacked only when served) or as they are (the window icon's PNG images).
//
//   pack_assets page  <out.cpp> <root folder> <file…>   keys are the paths below the root with a leading "/";
//                                                       a file given as /KEY=PATH is packed under that key
//   pack_assets icons <out.cpp> <file…>
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_whole(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return !in.bad();
}

bool brotli_pack(const std::string& in, std::string& out) {
    out.resize(BrotliEncoderMaxCompressedSize(in.size()) + 64);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

void write_array(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n    ";
        out << unsigned(static_cast<unsigned char>(bytes[i])) << ',';
    }
    // An empty file still needs one element to make a valid array.
    if (bytes.empty()) out << "0";
    out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::string(argv[1]) != "page" && std::string(argv[1]) != "icons")) {
        std::cerr << "usage: pack_assets page <out.cpp> <root> <file…> | pack_assets icons <out.cpp> <file…>\n";
        return 2;
    }
    bool page = std::string(argv[1]) == "page";
    std::filesystem::path out_path = argv[2];
    int first = page ? 4 : 3;
    std::filesystem::path root = page && argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::path();

    std::ostringstream body;
    body << "// Written by pack_assets when the executable is built; do not edit.\n"
         << "#include <string>\n#include <vector>\n\n#include \"desktop/assets.hpp\"\n\nnamespace {\n\n";
    std::ostringstream table;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        std::string key;
        std::size_t equals = arg.find('=');
        if (page && arg.rfind("/", 0) == 0 && equals != std::string::npos) {
            key = arg.substr(0, equals);
            arg = arg.substr(equals + 1);
        }
        std::filesystem::path file = arg;
        std::string bytes;
        if (!read_whole(file, bytes)) {
            std::cerr << "pack_assets: cannot read " << file << "\n";
            return 1;
        }
        std::string name = "file_" + std::to_string(i - first);
        if (page) {
            std::string packed;
            if (!brotli_pack(bytes, packed)) {
                std::cerr << "pack_assets: cannot pack " << file << "\n";
                return 1;
            }
            if (key.empty()) key = "/" + std::filesystem::relative(file, root).generic_string();
            write_array(body, name, packed);
            table << "        {" << std::quoted(key) << ", {" << name << ", " << packed.size() << "}},\n";
        } else {
            write_array(body, name, bytes);
            table << "        std::string(reinterpret_cast<const char*>(" << name << "), " << bytes.size() << "),\n";
        }
    }
    body << "\n}  // namespace\n\nnamespace config {\n\n";
    if (page)
        body << "desktop::AssetTable embedded_page_assets() {\n    return {\n" << table.str() << "    };\n}\n";
    else
        body << "std::vector<std::string> embedded_icon_pngs() {\n    return {\n" << table.str() << "    };\n}\n";
    body << "\n}  // namespace config\n";

    // Written only when it changed, so that an unchanged page does not rebuild the executable.
    std::string text = body.str(), old;
    if (read_whole(out_path, old) && old == text) return 0;
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
