#pragma once
// The application context: everything the framework is started with, fixed when the executable is built.
#include "desktop/context.hpp"

namespace config {

// Made by pack_assets from the folder "ui" and from the drawn icon.
desktop::AssetTable embedded_page_assets();
std::vector<std::string> embedded_icon_pngs();

desktop::Context build_app_context(desktop::AssetTable assets);

}  // namespace config
