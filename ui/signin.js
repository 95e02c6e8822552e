// The sign-in block: the entry it is linked to, the store choice, and Connect To's suggestions.
"use strict";

// The entry the block is linked to; while set, Connect To and User still hold its address and user.
let linked = null;
let defaultStore = "credman";
// Addresses of this page's Connect attempts, newest first; kept in memory only.
let recent = [];
let handedEntry = null;

const STORE_TEXT = { none: t("store.none"), credman: t("store.credman"), vault: t("store.vault") };

function keepUi(store) {
  const keep = store !== "none";
  $("c-keep").checked = keep;
  $("c-store").value = keep ? store : (defaultStore === "none" ? "credman" : defaultStore);
  $("c-store").disabled = !keep;
}

function passwordHint() {
  const store = linked ? linked.store : "none";
  $("c-pass").placeholder = store === "vault" ? t("pw.kept_vault") : store === "credman" ? t("pw.kept_credman") : "";
}

function link(entry) {
  linked = entry;
  if (entry) {
    $("c-address").value = entry.address;
    $("c-user").value = entry.user;
    $("c-label").value = entry.name === entry.address ? "" : entry.name;
    $("c-group").value = entry.group ?? "";
    $("c-pass").value = "";
    keepUi(entry.store);
  }
  passwordHint();
}

// Fills the block for a device: with its saved entry, selected in the Managed list too; without one, the
// block is unlinked and takes the given field values ({ "c-address": …, … }) with an empty password.
function fillSignIn(entry, fields) {
  if (entry) {
    link(entry);
    mGrid.select(entry.id);
    return;
  }
  link(null);
  for (const [id, value] of Object.entries(fields)) $(id).value = value;
  $("c-pass").value = "";
  passwordHint();
}

function unlinkIfChanged() {
  if (!linked) return;
  if ($("c-address").value.trim() === linked.address && $("c-user").value.trim() === linked.user) return;
  linked = null;
  passwordHint();
  mGrid.select(null);
}

function entriesAt(address) {
  return book.filter((entry) => entry.address === address);
}

function soleEntry(address, user) {
  let entries = entriesAt(address);
  if (user !== undefined && user !== null) entries = entries.filter((entry) => entry.user === user);
  return entries.length === 1 ? entries[0] : null;
}

function remember(address) {
  if (address && !recent.includes(address)) recent.unshift(address);
  recent = recent.slice(0, 20);
  datalists();
}

// Connect To's suggestions: every saved address (then this page's own), each once. The field gets them through a
// list element; the web view takes note of every option of that list over again whenever the list changes, which
// holds the page up for seconds at some hundreds of options and for minutes at thousands. A longer book therefore
// offers the first SUGGESTIONS_SHOWN suggestions that hold what is typed in Connect To, made afresh as it is typed.
// The whole list of suggestions, with the text each is found by, is made only once something is typed into a
// long list's field: until then the first few are all the field offers, and a long book starts without it.
const SUGGESTIONS_SHOWN = 50;
let suggestions = null;
let suggested = null;

// The suggestions in their order, made one by one as they are asked for.
function* suggestionItems() {
  const listed = new Set();
  for (const entry of book) {
    if (listed.has(entry.address)) continue;
    listed.add(entry.address);
    const words = [entry.name !== entry.address ? entry.name : "", entry.user].filter(Boolean);
    yield { value: entry.address, label: words.length ? words.join(" - ") : entry.address };
  }
  for (const address of recent) {
    if (listed.has(address)) continue;
    listed.add(address);
    yield { value: address, label: t("history.session") };
  }
}

function allSuggestions() {
  if (!suggestions) {
    suggestions = [...suggestionItems()];
    for (const item of suggestions) item.text = (item.value + " " + item.label).toLowerCase();
  }
  return suggestions;
}

function datalists() {
  suggestions = null;
  suggested = null;
  suggest();
  const groups = [...new Set(book.map((entry) => entry.group).filter(Boolean))].sort(cmp);
  $("c-groups").replaceChildren(...groups.map((group) => el("option", { value: group })));
}

// Puts the suggestions for what Connect To holds into its list, when they differ from the ones there.
function suggest() {
  // One more than are shown tells a long list.
  let items = [];
  for (const item of suggestions ?? suggestionItems()) {
    items.push(item);
    if (items.length > SUGGESTIONS_SHOWN) break;
  }
  if (items.length > SUGGESTIONS_SHOWN) {
    const typed = $("c-address").value.trim().toLowerCase();
    if (!typed) items.length = SUGGESTIONS_SHOWN;
    else {
      items = [];
      for (const item of allSuggestions()) {
        if (!item.text.includes(typed)) continue;
        items.push(item);
        if (items.length === SUGGESTIONS_SHOWN) break;
      }
    }
  }
  const same = (a, b) => a.value === b.value && a.label === b.label;
  if (suggested && suggested.length === items.length && suggested.every((item, i) => same(item, items[i]))) return;
  suggested = items;
  $("c-history").replaceChildren(...items.map((item) => el("option", { value: item.value }, item.label)));
}

// Picking one of Connect To's suggestions (not typing) links the one entry saved at that address.
function onAddressInput(event) {
  suggest();
  unlinkIfChanged();
  if (linked) return;
  if (event.inputType && event.inputType !== "insertReplacementText") return;
  const entry = soleEntry($("c-address").value.trim());
  if (entry) {
    link(entry);
    mGrid.select(entry.id);
  }
}

controls(
  ["c-keep", "change", () => { $("c-store").disabled = !$("c-keep").checked; }],
  ["c-user", "input", unlinkIfChanged],
  ["c-address", "input", onAddressInput]);
