/*
 * Feeds JSON text through the parser and read_value together, as one decode step, and checks the
 * filled record or the refusal's sentence. The MAC road is tested on records built by hand.
 */
#include "router_open/open_request.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace pellora::router_open {
namespace {

// Passes on the failure of either step unchanged, so a test cannot tell from the result alone
// whether parsing or reading refused the text.
Result<Open> decode(std::string_view text) {
    auto value = json::parse(text, json::Source::arguments);
    if (!value) return value.failure();
    Open open;
    if (auto read = read_value(*value, open); !read) return read.failure();
    return open;
}

TEST(OpenRequest, EveryMemberRead) {
    // The blanks around the address are expected back: reading does not trim it.
    auto open = decode(R"({"address":" 10.0.0.1 ","port":443,"user":"admin","password":"pw","lang":"id",)"
                       R"("label":"Office","entry_id":"0123456789abcdef","port_note":"note","mac":"aa:bb"})");
    // Stops before the dereferences below, which need a successful result.
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->address, " 10.0.0.1 ");
    EXPECT_EQ(open->port, 443);
    EXPECT_EQ(open->user, "admin");
    ASSERT_TRUE(open->password);
    EXPECT_EQ(open->password->text(), "pw");
    EXPECT_EQ(open->lang, "id");
    EXPECT_EQ(open->label, "Office");
    EXPECT_EQ(open->entry_id, "0123456789abcdef");
    EXPECT_EQ(open->port_note, "note");
    EXPECT_EQ(open->mac, "aa:bb");
}

TEST(OpenRequest, AbsentMembersTakeTheirEmptyValues) {
    auto open = decode(R"({"address":"10.0.0.1","port":17845})");
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->user, "");
    EXPECT_FALSE(open->password);
    EXPECT_EQ(open->lang, "");
    EXPECT_EQ(open->label, "");
    EXPECT_EQ(open->entry_id, std::nullopt);
    EXPECT_EQ(open->port_note, "");
    EXPECT_EQ(open->mac, std::nullopt);
    // For the optional members null means the same as leaving them out; `user` is plain text, and
    // its null is refused in the next test.
    auto nulls = decode(R"({"address":"a","port":1,"password":null,"entry_id":null,"mac":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->password);
}

TEST(OpenRequest, Refusals) {
    struct Case {
        const char* text;
        const char* sentence;
    };
    for (const Case& c : {
             Case{R"({"port":443})", "missing field `address`"},
             Case{R"({"address":"10.0.0.1"})", "missing field `port`"},
             Case{R"({"address":"10.0.0.1","port":443,"user":"a","user":"b"})", "duplicate field `user`"},
             Case{R"({"address":"10.0.0.1","address":"x","port":443})", "duplicate field `address`"},
         }) {
        auto open = decode(c.text);
        ASSERT_FALSE(open) << c.text;
        EXPECT_EQ(open.error(), c.sentence) << c.text;
    }
    // 65536 is one above the largest 16-bit port.
    for (const char* text :
         {R"({"address":"a","port":65536})", R"({"address":"a","port":-1})", R"({"address":1,"port":443})",
          R"({"address":"a","port":443,"user":null})", "[]", "null"}) {
        EXPECT_FALSE(decode(text)) << text;
    }
}

TEST(OpenRequest, MacRoadOnlyForAMacThatIsMoreThanBlanks) {
    Open open;
    EXPECT_FALSE(wants_mac_road(open));
    open.mac = "";
    EXPECT_FALSE(wants_mac_road(open));
    // The no-break space counts as a blank too, so an ASCII-only trim would fail here.
    open.mac = " \t\u00a0 ";
    EXPECT_FALSE(wants_mac_road(open));
    open.mac = " aa:bb:cc:dd:ee:ff ";
    EXPECT_TRUE(wants_mac_road(open));
}

}  // namespace
}  // namespace pellora::router_open
