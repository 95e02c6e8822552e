/*
 * Gathers the program's coded sentences into one fixed table, each paired with a text key, and
 * hands the table out as a read-only view. The table is private to this file, so callers reach it
 * through that view and see the rows in the order written here.
 */
#include "said/said.hpp"

namespace pellora::said {

namespace {

// Each key is "code." followed by the name of the constant beside it. The compiler catches a
// misspelt constant but not a misspelt key, so the two must be kept in step by hand. The array
// takes its length from the rows: a new sentence needs its own row here, or all() will not include
// it.
constexpr Sentence sentences[] = {
    {"code.type_address", type_address},
    {"code.no_user_in_address", no_user_in_address},
    {"code.link_target_not_address", link_target_not_address},
    {"code.no_update_source", no_update_source},
    {"code.update_https", update_https},
    {"code.update_no_entry", update_no_entry},
    {"code.update_no_sig", update_no_sig},
    {"code.update_unknown_key", update_unknown_key},
    {"code.update_bad_sig", update_bad_sig},
    {"code.update_same", update_same},
    {"code.update_older", update_older},
    {"code.update_no_file", update_no_file},
    {"code.update_size", update_size},
    {"code.update_digest", update_digest},
    {"code.update_rolled_back", update_rolled_back},
    {"code.update_in_use", update_in_use},
    {"code.update_changed", update_changed},
    {"code.update_busy", update_busy},
    {"code.vault_wrong", vault_wrong},
    {"code.vault_not_ours", vault_not_ours},
    {"code.unlock_first", unlock_first},
    {"code.unlock_for_entry", unlock_for_entry},
    {"code.unlock_or_create", unlock_or_create},
    {"code.export_wrong", export_wrong},
    {"code.export_not_ours", export_not_ours},
    {"code.export_passphrase_short", export_passphrase_short},
    {"code.import_nothing_pending", import_nothing_pending},
    {"code.not_given_back_yet", not_given_back_yet},
    {"code.workspace_name", workspace_name},
    {"code.book_busy", book_busy},
    {"code.vault_busy", vault_busy},
    {"code.keys_busy", keys_busy},
    {"code.past_read_limit", past_read_limit},
    {"code.key_changed_between", key_changed_between},
    {"code.key_changed_forget_first", key_changed_forget_first},
    {"code.not_pinned_yet", not_pinned_yet},
    {"code.entry_gone", entry_gone},
    {"code.nothing_answered", nothing_answered},
    {"code.no_answer_in", no_answer_in},
    {"code.not_https", not_https},
    {"code.name_unresolved", name_unresolved},
    {"code.pin_different", pin_different},
    {"code.window_closed", window_closed},
    {"code.type_login_first", type_login_first},
    {"code.password_refused", password_refused},
    {"code.key_changed_nothing_sent", key_changed_nothing_sent},
    {"code.kept_password_not_its_key", kept_password_not_its_key},
    {"code.mac_not_found", mac_not_found},
    {"code.ll_not_found", ll_not_found},
    {"code.adapter_no_ipv6", adapter_no_ipv6},
    {"code.adapter_no_ipv6_what", adapter_no_ipv6_what},
    {"code.not_heard_v6", not_heard_v6},
    {"code.not_heard_v6_what", not_heard_v6_what},
    {"code.link_local_off", link_local_off},
    {"code.link_local_on_router", link_local_on_router},
    {"code.mac_no_tls_pin", mac_no_tls_pin},
    {"code.mac_pin_bad_signature", mac_pin_bad_signature},
    {"code.mac_pin_different", mac_pin_different},
    {"code.mac_not_verified", mac_not_verified},
    {"code.mac_key_changed", mac_key_changed},
};

}  // namespace

// The view owns nothing and copies nothing. It stays valid for the whole run because the table has
// static storage, and its length follows the table without a count to update.
std::span<const Sentence> all() { return sentences; }

}  // namespace pellora::said
