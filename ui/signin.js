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

// Connect To's suggestions: every saved address (then this page's own), each once, with its text, in a list the
// page draws under the field (`c-history`). The web view's own list for a field shows bare addresses without their
// texts, and opens by itself when its options change under the focused field (the book read again) or when the
// focused field is clicked, over User and Password; this one opens only on the person's typing or an arrow key.
// It shows the first SUGGESTIONS_SHOWN that hold what is typed, so that a long book draws a short list; the whole
// list, with the text each is found by, is made only once something is typed.
const SUGGESTIONS_SHOWN = 50;
let suggestions = null;
// The suggestions the open list shows, and the one the arrow keys are on (-1: none).
let suggested = [];
let activeSuggestion = -1;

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
  // An open list is redrawn from the new book, the arrow keys still on the address they were on.
  if (suggestionsOpen()) {
    const was = suggested[activeSuggestion]?.value;
    showSuggestions(-1);
    if (was !== undefined) markSuggestion(suggested.findIndex((item) => item.value === was));
  }
  const groups = [...new Set(book.map((entry) => entry.group).filter(Boolean))].sort(cmp);
  $("c-groups").replaceChildren(...groups.map((group) => el("option", { value: group })));
}

// The suggestions for what Connect To holds: those whose address or text holds it, case ignored.
function suggestionsFor(typed) {
  const items = [];
  const wanted = typed.trim().toLowerCase();
  for (const item of wanted ? allSuggestions() : suggestionItems()) {
    if (wanted && !item.text.includes(wanted)) continue;
    items.push(item);
    if (items.length === SUGGESTIONS_SHOWN) break;
  }
  return items;
}

function suggestionsOpen() {
  return !$("c-history").hidden;
}

// Opens (or redraws) the list with the suggestions for what Connect To holds, the arrow keys on the one at
// `active` (-1: none); closes it when there are none.
function showSuggestions(active) {
  suggested = suggestionsFor($("c-address").value);
  if (!suggested.length) {
    closeSuggestions();
    return;
  }
  $("c-history").replaceChildren(...suggested.map((item, i) => el("li", {
    id: "c-history-" + i,
    role: "option",
    "aria-selected": "false",
  }, el("span", { class: "suggest-address" }, item.value),
  item.label !== item.value ? el("span", { class: "suggest-text" }, item.label) : null)));
  $("c-history").hidden = false;
  $("c-address").setAttribute("aria-expanded", "true");
  markSuggestion(active);
}

function closeSuggestions() {
  suggested = [];
  activeSuggestion = -1;
  $("c-history").hidden = true;
  $("c-history").replaceChildren();
  $("c-address").setAttribute("aria-expanded", "false");
  $("c-address").removeAttribute("aria-activedescendant");
}

function markSuggestion(index) {
  const list = $("c-history");
  list.children[activeSuggestion]?.setAttribute("aria-selected", "false");
  activeSuggestion = index;
  const option = list.children[index];
  if (!option) {
    activeSuggestion = -1;
    $("c-address").removeAttribute("aria-activedescendant");
    return;
  }
  option.setAttribute("aria-selected", "true");
  $("c-address").setAttribute("aria-activedescendant", option.id);
  option.scrollIntoView({ block: "nearest" });
}

// A suggestion picked puts its address into Connect To, as a choice rather than typing.
function pickSuggestion(index) {
  const item = suggested[index];
  closeSuggestions();
  if (!item) return;
  $("c-address").value = item.value;
  addressChosen();
}

// The arrow keys open the list and walk it (round from either end), Enter takes the suggestion they are on,
// Escape closes the list; Enter with no suggestion chosen connects as ever.
function onAddressKey(event) {
  if (event.isComposing || event.ctrlKey || event.metaKey) return;
  const open = suggestionsOpen();
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    const down = event.key === "ArrowDown";
    if (!open) {
      showSuggestions(-1);
      if (suggestionsOpen()) markSuggestion(down ? 0 : suggested.length - 1);
      return;
    }
    const count = suggested.length;
    const from = activeSuggestion < 0 ? (down ? -1 : count) : activeSuggestion;
    markSuggestion((from + (down ? 1 : -1) + count) % count);
  } else if (event.key === "Enter" && open) {
    if (activeSuggestion >= 0) {
      event.preventDefault();
      pickSuggestion(activeSuggestion);
    } else closeSuggestions();
  } else if (event.key === "Escape" && open) {
    event.preventDefault();
    closeSuggestions();
  }
}

// A press in the list keeps the focus in Connect To; the click picks the suggestion under it.
function onSuggestionClick(event) {
  const option = event.target.closest?.("[role=option]");
  if (option) pickSuggestion([...$("c-history").children].indexOf(option));
}

// Picking one of Connect To's suggestions (not typing) links the one entry saved at that address.
function addressChosen() {
  unlinkIfChanged();
  if (linked) return;
  const entry = soleEntry($("c-address").value.trim());
  if (entry) {
    link(entry);
    mGrid.select(entry.id);
  }
}

// Typing opens the list for what the field now holds, and erasing it all closes the list: an empty field would
// list every saved device over User and Password, which nobody asked for (an arrow key still does). An input that
// is no typing (the whole text replaced at once) is a choice, as a suggestion picked is.
function onAddressInput(event) {
  if (event.inputType && event.inputType !== "insertReplacementText") {
    if ($("c-address").value.trim()) showSuggestions(-1);
    else closeSuggestions();
    unlinkIfChanged();
    return;
  }
  addressChosen();
}

controls(
  ["c-keep", "change", () => { $("c-store").disabled = !$("c-keep").checked; }],
  ["c-user", "input", unlinkIfChanged],
  ["c-address", "input", onAddressInput],
  ["c-address", "keydown", onAddressKey],
  ["c-address", "blur", closeSuggestions],
  ["c-history", "mousedown", (event) => event.preventDefault()],
  ["c-history", "click", onSuggestionClick]);
