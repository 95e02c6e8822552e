/*
 * Checks how an export is matched against an address book and which writes follow, by turning
 * plans and writes into short strings and comparing them with the expected ones. Plan tests go
 * through plan_import; apply tests build a password map, index the export with it and hand
 * everything to plan_and_apply. The writes hold pointers into the entry lists and the password
 * map, so the tests that read them keep those in named variables until the last check. The final
 * test feeds JSON texts to read_value.
 */
#include "transfer/import_plan.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace pellora::transfer {
namespace {

// Defaults for name, store and group let a case spell out just the fields that matching looks at.
// The braces below fill the struct by position, in the order id, name, address, user, store,
// group, which is not the order of the parameters.
book::Entry entry(std::string id, std::string address, std::string user, book::Store store = book::Store::none,
                  std::string name = "n", std::string group = "") {
    return book::Entry{std::move(id), std::move(name), std::move(address), std::move(user), store, std::move(group)};
}

// One plan item as the preview names it: the kind and the ids it carries ("new a1", "same b", "conflict b<-a2").
std::string describe(const ImportItem& item) {
    // fresh and twice show the export's id, same shows the book entry's id, and conflict shows
    // both with the book's first, so `conflict a<-t` means that export entry t landed on book
    // entry a.
    switch (item.kind) {
        case ItemKind::fresh: return "new " + item.theirs.id;
        case ItemKind::same: return "same " + item.id;
        case ItemKind::conflict: return "conflict " + item.mine.id + "<-" + item.theirs.id;
        case ItemKind::twice: return "twice " + item.theirs.id;
    }
    return "?";
}

std::vector<std::string> plan_of(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs) {
    std::vector<std::string> out;
    for (const auto& item : plan_import(mine, theirs, index_export(theirs, {}))) out.push_back(describe(item));
    return out;
}

TEST(ImportPlan, KindsOfEveryExportEntry) {
    const book::Entry book_a = entry("a", "router.lan", "admin");
    const book::Entry book_b = entry("b", "10.0.0.2", "root", book::Store::credman, "core");
    struct Case {
        const char* what;
        std::vector<book::Entry> mine;
        std::vector<book::Entry> theirs;
        std::vector<std::string> plan;
    };
    // In the row with c, a and d in the book, s takes c and differs in name, so it is a conflict;
    // t finds c taken and gets d, equal in all but the id, so it is same; u finds neither left and
    // is new. In the row with accented letters, the byte pairs c3 a9 and c3 89 are the small and
    // the capital letter in UTF-8: ASCII folding leaves them unequal, so the addresses do not
    // match.
    const Case cases[] = {
        {"an empty export gives an empty plan", {book_a}, {}, {}},
        {"an empty book: every entry new, repeats twice",
         {},
         {entry("x", "10.0.0.1", "admin"), entry("y", "10.0.0.9", "admin"), entry("x", "10.0.0.5", "u")},
         {"new x", "new y", "twice x"}},
        {"matched by id, all five fields equal: same with the book's id", {book_a}, {book_a}, {"same a"}},
        {"matched by id although address and user differ: conflict",
         {book_a},
         {entry("a", "10.9.9.9", "other")},
         {"conflict a<-a"}},
        {"matched by address in another ASCII case and the same user: a conflict, the address compared exactly",
         {book_a},
         {entry("t", "Router.LAN", "admin")},
         {"conflict a<-t"}},
        {"matched by address and user with every field equal: same, under the book's id",
         {book_a},
         {entry("t", "router.lan", "admin")},
         {"same a"}},
        {"the user is compared exactly", {book_a}, {entry("t", "router.lan", "Admin")}, {"new t"}},
        {"nothing is trimmed", {book_a}, {entry("t", "router.lan ", "admin")}, {"new t"}},
        {"a letter outside A to Z does not match in another case",
         {entry("a", "r\xc3\xa9seau.lan", "admin")},
         {entry("t", "R\xc3\x89SEAU.lan", "admin")},
         {"new t"}},
        {"the first book entry with the id wins over a match by address",
         {entry("c", "10.0.0.7", "admin"), book_a},
         {entry("a", "10.0.0.7", "admin")},
         {"conflict a<-a"}},
        {"of two book entries with one address and user, the first is matched",
         {entry("c", "10.0.0.7", "admin"), entry("d", "10.0.0.7", "admin")},
         {entry("t", "10.0.0.7", "admin", book::Store::none, "other")},
         {"conflict c<-t"}},
        {"a book entry an export entry names by id is no other export entry's by address: that one is new",
         {book_a},
         {entry("t", "ROUTER.lan", "admin"), book_a},
         {"new t", "same a"}},
        {"two unmatched entries with one address in two cases and one user are two devices, both new",
         {},
         {entry("s", "10.0.0.1", "admin"), entry("t", "10.0.0.1", "admin"), entry("u", "HOST", "x"),
          entry("v", "host", "x")},
         {"new s", "new t", "new u", "new v"}},
        {"export entries at one address and user land by address on the book's entries there in order, one each",
         {entry("c", "10.0.0.7", "admin"), book_a, entry("d", "10.0.0.7", "admin")},
         {entry("s", "10.0.0.7", "admin", book::Store::none, "other"), entry("t", "10.0.0.7", "admin"),
          entry("u", "10.0.0.7", "admin")},
         {"conflict c<-s", "same d", "new u"}},
        {"a book entry named by id later in the export is not taken by an earlier entry's address",
         {entry("c", "10.0.0.7", "admin"), entry("d", "10.0.0.7", "admin")},
         {entry("s", "10.0.0.7", "admin"), entry("c", "10.0.0.7", "admin")},
         {"same d", "same c"}},
        {"a repeated id takes no book entry by its address",
         {entry("c", "10.0.0.7", "admin")},
         {entry("s", "10.0.0.9", "admin"), entry("s", "10.0.0.7", "admin"), entry("t", "10.0.0.7", "admin")},
         {"new s", "twice s", "same c"}},
        {"users admin and Admin at one address are two new entries",
         {},
         {entry("s", "10.0.0.1", "admin"), entry("t", "10.0.0.1", "Admin")},
         {"new s", "new t"}},
        {"an id repeated in the export is twice even when it lands elsewhere",
         {book_a, book_b},
         {entry("t", "10.0.0.2", "root", book::Store::credman, "core"), entry("t", "router.lan", "admin")},
         {"same b", "twice t"}},
        {"a conflict in name, group or store alone",
         {book_b},
         {entry("b", "10.0.0.2", "root", book::Store::credman, "CORE"), entry("b2", "10.0.0.2", "root"),
          entry("b", "10.0.0.2", "root", book::Store::credman, "core", "g")},
         {"conflict b<-b", "new b2", "twice b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_of(c.mine, c.theirs), c.plan) << c.what;
}

TEST(ImportPlan, ItemsAreCopiesOfTheirEntries) {
    std::vector<book::Entry> mine{entry("a", "10.0.0.1", "admin", book::Store::vault, "one", "g")};
    std::vector<book::Entry> theirs{entry("a", "10.0.0.1", "admin", book::Store::credman, "two", "g"),
                                    entry("n", "h", "u")};
    auto plan = plan_import(mine, theirs, index_export(theirs, {}));
    // The sources are changed after the plan is made: an item that referred to its entry, rather
    // than holding a copy, would now show `changed`.
    mine[0].name = "changed";
    theirs[0].name = "changed";
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].mine, entry("a", "10.0.0.1", "admin", book::Store::vault, "one", "g"));
    EXPECT_EQ(plan[0].theirs, entry("a", "10.0.0.1", "admin", book::Store::credman, "two", "g"));
    EXPECT_EQ(plan[1].theirs, entry("n", "h", "u"));
}

// The keys are export entry ids. Writes point into the returned map, so a caller that reads their
// passwords must keep it in a variable.
std::map<std::string, cred::Secret> passwords_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::map<std::string, cred::Secret> out;
    for (const auto& [id, password] : pairs) out.emplace(id, cred::Secret(password));
    return out;
}

// A write as text: "save {id}:{store}", the password after " pw=", the former's id and store after " former=".
std::string describe(const ImportWrite& write) {
    // A new entry has an empty id until it is saved, so its write reads `save :vault`, with
    // nothing before the colon. `finish` marks a write that does not save its entry.
    std::string out = std::string(write.save ? "save " : "finish ") + write.entry.id + ":" +
                      std::string(book::store_word(write.entry.store));
    if (write.password) out += " pw=" + write.password->text();
    if (write.former) out += " former=" + write.former->id + ":" + std::string(book::store_word(write.former->store));
    return out;
}

// Two devices that share a factory address and user, each its own entry with its own password, carried by one
// export to a book that holds neither, the first (the second was deleted) or both (restored on the PC it came
// from): every entry comes along with its password, none is left out as twice.
TEST(ImportPlan, AnExportCarriesEveryDeviceAtOneAddressAndUser) {
    const book::Entry first = entry("a1", "127.0.0.1", "admin", book::Store::credman, "first");
    const book::Entry second = entry("a2", "127.0.0.1", "admin", book::Store::credman, "second");
    const std::vector<book::Entry> theirs{first, second};
    const auto passwords = passwords_of({{"a1", "pw-first"}, {"a2", "pw-second"}});
    struct Case {
        const char* book;
        std::vector<book::Entry> mine;
        std::vector<std::string> plan;
        std::vector<std::string> writes;
        std::uint64_t same;
    };
    // With a1 in the book, the export's a1 lands on it by id; a2 has the same address and user but
    // may not take an entry that is named by id, so it is new. With f1 and f2 in the book no id
    // matches: a1 takes f1 by address, a2 finds f1 taken and gets f2, and since the other fields
    // agree too, both are same and nothing is written.
    const Case cases[] = {
        {"empty", {}, {"new a1", "new a2"}, {"save :credman pw=pw-first", "save :credman pw=pw-second"}, 0},
        {"holding the first", {first}, {"same a1", "new a2"}, {"save :credman pw=pw-second"}, 1},
        {"holding both", {first, second}, {"same a1", "same a2"}, {}, 2},
        {"holding both, under other ids (an earlier import of the same file)",
         {entry("f1", "127.0.0.1", "admin", book::Store::credman, "first"),
          entry("f2", "127.0.0.1", "admin", book::Store::credman, "second")},
         {"same f1", "same f2"},
         {},
         2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_of(c.mine, theirs), c.plan) << c.book;
        auto applied = plan_and_apply(c.mine, theirs, index_export(theirs, passwords), {});
        std::vector<std::string> writes;
        for (const auto& w : applied.writes) writes.push_back(describe(w));
        EXPECT_EQ(writes, c.writes) << c.book;
        EXPECT_EQ(applied.same, c.same) << c.book;
        EXPECT_EQ(applied.twice, 0u) << c.book;
        EXPECT_EQ(applied.kept, 0u) << c.book;
    }
}

TEST(ImportApply, StorePasswordAndFormerOfEachWrite) {
    struct Case {
        const char* what;
        book::Store mine;    // the book entry's store (conflicts)
        book::Store theirs;  // the export entry's store
        bool fresh;
        bool password;
        std::string write;
    };
    // `former` appears when a password comes along and the book entry's store is neither none nor
    // the store now written: credman to vault gives `former=m:credman`, credman to credman gives
    // no former. Without a password the export's store is set aside: a new entry is saved with
    // none, and a replaced one stays in the vault although the export says credman.
    const Case cases[] = {
        {"new, with its password", book::Store::none, book::Store::vault, true, true, "save :vault pw=p"},
        {"new, without its password: store none", book::Store::none, book::Store::credman, true, false, "save :none"},
        {"replaced, same store", book::Store::credman, book::Store::credman, false, true, "save m:credman pw=p"},
        {"replaced, the book's store none", book::Store::none, book::Store::vault, false, true, "save m:vault pw=p"},
        {"replaced, from the credential store to the vault", book::Store::credman, book::Store::vault, false, true,
         "save m:vault pw=p former=m:credman"},
        {"replaced, from the vault to the credential store", book::Store::vault, book::Store::credman, false, true,
         "save m:credman pw=p former=m:vault"},
        {"replaced, to none with a password: the old store is emptied", book::Store::vault, book::Store::none, false,
         true, "save m:none pw=p former=m:vault"},
        {"replaced without a password: the book's store stays", book::Store::vault, book::Store::credman, false, false,
         "save m:vault"},
    };
    for (const auto& c : cases) {
        std::vector<book::Entry> mine;
        // A fresh row leaves the book empty, so t has nothing to land on. Otherwise t reaches m by
        // address and user, and the different name and group make it a conflict even where the
        // stores are equal.
        if (!c.fresh) mine.push_back(entry("m", "10.0.0.1", "admin", c.mine, "mine"));
        const std::vector<book::Entry> theirs{entry("t", "10.0.0.1", "admin", c.theirs, "theirs", "g")};
        auto passwords = c.password ? passwords_of({{"t", "p"}}) : passwords_of({});
        // Choices are keyed by the export's id, hence t and not m. For a new entry the choice has
        // no effect.
        auto applied = plan_and_apply(mine, theirs, index_export(theirs, passwords), {{"t", Choice::replace}});
        ASSERT_EQ(applied.writes.size(), 1u) << c.what;
        EXPECT_EQ(describe(applied.writes[0]), c.write) << c.what;
        const book::Entry& written = applied.writes[0].entry;
        EXPECT_EQ(written.name, "theirs") << c.what;
        EXPECT_EQ(written.group, "g") << c.what;
    }
}

TEST(ImportApply, ChoicesCountsAndOrder) {
    const std::vector<book::Entry> mine{entry("a", "10.0.0.1", "u"), entry("b", "10.0.0.2", "u"),
                                        entry("c", "10.0.0.3", "u"), entry("d", "10.0.0.4", "u")};
    const std::vector<book::Entry> theirs{
        entry("n1", "10.0.0.9", "u"),                         // new
        entry("a", "10.0.0.1", "u", book::Store::none, "A"),  // conflict, replaced
        entry("b", "10.0.0.2", "u", book::Store::none, "B"),  // conflict, kept by choice
        entry("c", "10.0.0.3", "u", book::Store::none, "C"),  // conflict, no choice: kept
        entry("d", "10.0.0.4", "u"),                          // same
        entry("n1", "10.0.0.8", "u"),                         // twice
        entry("n2", "10.0.0.7", "u"),                         // new
    };
    // a is replaced and b kept; c is not mentioned, which counts as keep. n1 is new and zz is not
    // in the export, so their replace must change nothing.
    const std::map<std::string, Choice> choices{{"a", Choice::replace},
                                                {"b", Choice::keep},
                                                {"n1", Choice::replace},
                                                {"zz", Choice::replace}};
    // n2 is new and its store is none, yet its write still carries q; d is the same as the book's
    // entry, so its password r leads to no write.
    const auto passwords = passwords_of({{"n2", "q"}, {"d", "r"}});  // the writes point into them
    auto applied = plan_and_apply(mine, theirs, index_export(theirs, passwords), choices);
    std::vector<std::string> writes;
    for (const auto& w : applied.writes) writes.push_back(describe(w) + " " + w.entry.address);
    EXPECT_EQ(writes,
              (std::vector<std::string>{"save :none 10.0.0.9", "save a:none 10.0.0.1", "save :none pw=q 10.0.0.7"}));
    // The seven export entries add up: three writes, b and c kept, d same and the second n1 twice.
    EXPECT_EQ(applied.kept, 2u);
    EXPECT_EQ(applied.same, 1u);
    EXPECT_EQ(applied.twice, 1u);

    auto nothing = plan_and_apply({}, {}, index_export({}, passwords_of({{"x", "y"}})), {});
    EXPECT_TRUE(nothing.writes.empty());
    EXPECT_EQ(nothing.kept + nothing.same + nothing.twice, 0u);
}

TEST(ImportApply, WhatAnEarlierApplyLeftOwingMayBeFinishedOnlyWhereTheExportFindsItTheSame) {
    // An earlier apply saved "s" (now same) and "k" (now a conflict the person keeps) but removed neither former
    // copy. The same one gets a write that does not save it and is counted same; the kept conflict stays kept.
    const std::vector<book::Entry> mine{entry("s", "10.0.0.1", "u", book::Store::credman),
                                        entry("k", "10.0.0.2", "u", book::Store::vault), entry("q", "10.0.0.3", "u")};
    // t1 lands on s by address and equals it; t2 lands on k but has another name; q matches by id,
    // and nothing is owed for it.
    const std::vector<book::Entry> theirs{entry("t1", "10.0.0.1", "u", book::Store::credman),
                                          entry("t2", "10.0.0.2", "u", book::Store::vault, "other"),
                                          entry("q", "10.0.0.3", "u")};
    std::map<std::string, Owed> owed;
    // `saved` equals the entry now in the book, which is the condition for finishing it; the
    // former copy has the same id but another store, the one still to be emptied.
    owed.emplace("s",
                 Owed{mine[0], std::make_shared<const book::Entry>(entry("s", "10.0.0.1", "u", book::Store::vault))});
    owed.emplace("k",
                 Owed{mine[1], std::make_shared<const book::Entry>(entry("k", "10.0.0.2", "u", book::Store::credman))});
    const auto passwords = passwords_of({{"t1", "p1"}});
    auto applied = plan_and_apply(mine, theirs, index_export(theirs, passwords), {}, owed);
    std::vector<std::string> writes;
    for (const auto& w : applied.writes) writes.push_back(describe(w));
    // There is no `pw=` here although the export carries p1 for t1: the finishing write names the
    // old store to empty and brings no password. q gets no write, being the same with nothing
    // owed.
    EXPECT_EQ(writes, (std::vector<std::string>{"finish s:credman former=s:vault"}));
    EXPECT_EQ(applied.same, 2u);
    EXPECT_EQ(applied.kept, 1u);

    // Carrying the writes out brings what is owed up to date while they are still read: the write holds what it
    // finishes, whatever the map drops.
    owed.clear();
    ASSERT_EQ(applied.writes.size(), 1u);
    EXPECT_EQ(describe(applied.writes[0]), "finish s:credman former=s:vault");
}

TEST(ImportChoice, ReadsTheTwoWordsAndTheirObjectForm) {
    struct Case {
        const char* json;
        const char* read;  // "keep", "replace", or the refusal
    };
    // A choice may be a string or an object with one key whose value is null; an empty object and
    // a value other than null are refused with different sentences. Case counts, so `Replace` is
    // an unknown variant, quoted back in the refusal.
    const Case cases[] = {
        {R"("keep")", "keep"},
        {R"("replace")", "replace"},
        {R"({"replace":null})", "replace"},
        {R"({"keep":null})", "keep"},
        {R"("Replace")", "unknown variant `Replace`, expected `keep` or `replace`"},
        {R"("")", "unknown variant ``, expected `keep` or `replace`"},
        {R"(true)", "invalid type: boolean `true`, expected string or map"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"replace":1})", "invalid type: integer `1`, expected unit variant"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.json, json::Source::arguments);
        ASSERT_TRUE(value) << c.json;
        Choice choice{};
        auto read = read_value(*value, choice);
        std::string got = read ? (choice == Choice::keep ? "keep" : "replace") : read.error();
        EXPECT_EQ(got, c.read) << c.json;
    }
}

}  // namespace
}  // namespace pellora::transfer
