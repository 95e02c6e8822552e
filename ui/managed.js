// The Managed tab: the address book's list, its group filter, and editing and removing an entry.
"use strict";

let book = [];
let workspaces = [];

const mGrid = makeGrid({
  table: $("m-table"),
  key: (entry) => entry.id,
  sort: ["address", 1],
  empty: () => t("m.empty"),
  columns: [
    { id: "address", label: t("col.address"), cls: "mono", text: (e) => e.address, sort: (e) => ipKey(e.address) },
    { id: "user", label: t("col.login"), text: (e) => e.user || DASH, sort: (e) => e.user },
    { id: "name", label: t("col.name"), cls: "strong", text: (e) => (e.name === e.address ? "" : e.name),
      sort: (e) => (e.name === e.address ? "" : e.name) },
    { id: "group", label: t("col.group"), text: (e) => e.group ?? "", sort: (e) => e.group ?? "" },
    { id: "store", label: t("col.password"), text: (e) => STORE_TEXT[e.store] ?? e.store,
      sort: (e) => STORE_TEXT[e.store] ?? e.store },
  ],
  onSelect: (entry, byPerson) => {
    $("m-edit").disabled = !entry;
    $("m-remove").disabled = !entry;
    if (entry && byPerson) link(entry);
  },
  onActivate: (entry) => {
    link(entry);
    $("login-form").requestSubmit();
  },
  onDelete: (entry) => removeEntry(entry),
});

async function loadBook() {
  vaultBar().catch(() => {});
  let answer;
  try {
    answer = await invoke("book_list");
  } catch (failure) {
    mGrid.say(errText(failure));
    return;
  }
  book = answer.entries ?? [];
  workspaces = answer.workspaces ?? [];
  wsList();
  defaultStore = answer.default_store ?? defaultStore;
  setCount("count-managed", book.length);
  if (linked) linked = book.find((entry) => entry.id === linked.id) ?? null;
  datalists();
  const only = groupChoices();
  if (answer.error !== null && answer.error !== undefined) {
    mGrid.only(only);
    mGrid.say(String(answer.error));
  } else mGrid.set(book, only);
}

function groupFilter() {
  mGrid.only(groupChoices());
}

// The group filter's choices for the book, each with its count, keeping the one chosen where it is still
// offered; gives the filter of the choice.
function groupChoices() {
  const select = $("m-group");
  const chosen = select.value;
  const counts = new Map();
  for (const entry of book) counts.set(entry.group ?? "", (counts.get(entry.group ?? "") ?? 0) + 1);
  const groups = [...counts.keys()].filter(Boolean).sort(cmp);
  const count = (group) => counts.get(group) ?? 0;
  const options = [el("option", { value: "" }, t("groups.all", { n: book.length }))];
  for (const group of groups) options.push(el("option", { value: "g:" + group }, `${group} (${count(group)})`));
  if (groups.length && count("")) options.push(el("option", { value: "g:" }, t("groups.none", { n: count("") })));
  select.replaceChildren(...options);
  select.value = options.some((option) => option.value === chosen) ? chosen : "";
  const value = select.value;
  return value ? (entry) => "g:" + (entry.group ?? "") === value : null;
}


function startFrom(prefill) {
  const entry = prefill.entry ? book.find((e) => e.id === prefill.entry) ?? null
    : soleEntry(prefill.address, prefill.user || undefined);
  if (prefill.handed && entry) handedEntry = entry.id;
  fillSignIn(entry, { "c-address": prefill.address ?? "", "c-user": prefill.user ?? "" });
  const waits = !!prefill.entry && entry !== null && entry.store === "vault" && !prefill.handed;
  if (entry && entry.store !== "none" && !waits) {
    $("login-form").requestSubmit();
    return;
  }
  focusPage($("c-user").value ? $("c-pass") : $("c-user"));
}

async function editEntry(x) {
  const name = el("input", { type: "text", value: x.name });
  const address = el("input", { type: "text", value: x.address, placeholder: "192.168.88.1" });
  const user = el("input", { type: "text", value: x.user, autocomplete: "off" });
  const group = el("input", { type: "text", value: x.group ?? "", list: "c-groups" });
  const store = el("select", {}, ["credman", "vault", "none"].map((word) =>
    el("option", { value: word, selected: word === x.store }, STORE_TEXT[word])));
  const password = el("input", { type: "password", autocomplete: "new-password",
    placeholder: x.store === "none" ? null : t("edit.unchanged") });
  let saved = null;
  try {
    saved = await dialog({
      title: t("edit.title", { name: x.name }),
      body: [
        el("div", { class: "form-grid" }, field(t("col.name"), name), field(t("col.address"), address)),
        el("div", { class: "form-grid" }, field(t("col.login"), user), field(t("col.group"), group)),
        el("div", { class: "form-grid" }, field(t("edit.keep_in"), store),
          field(t("col.password"), password, t("edit.pw_hint"))),
      ],
      actions: [
        { label: t("btn.cancel"), kind: "quiet", value: null },
        {
          label: t("btn.save"),
          run: () => invoke("book_save", {
            req: {
              entry: { id: x.id, name: name.value, address: address.value, user: user.value, group: group.value,
                store: store.value },
              password: password.value === "" ? null : password.value,
            },
          }),
        },
      ],
    });
  } finally {
    password.value = "";
  }
  await loadBook();
  if (!saved) return;
  flash(t("edit.saved", { name: saved.name }), "ok");
  if (linked && linked.id === saved.id) link(book.find((entry) => entry.id === saved.id) ?? null);
}

// Edit and Remove act on the selected row, and are off while none is selected.
function entryButtons() {
  const selected = mGrid.selected();
  $("m-edit").disabled = !selected;
  $("m-remove").disabled = !selected;
}

async function removeEntry(e) {
  if (!e) return;
  await confirmThen({ title: t("remove.title", { name: e.name }), body: t("remove.body"), act: t("btn.remove") }, {
    act: async () => {
      await invoke("book_delete", { id: e.id });
      if (linked && linked.id === e.id) {
        linked = null;
        passwordHint();
      }
    },
    done: () => t("remove.done", { name: e.name }),
    say: flash,
    then: () => { loadBook(); },
  });
}

controls(
  ["m-edit", "click", () => whileRunning($("m-edit"), async () => {
    const entry = mGrid.selected();
    if (entry) await editEntry(entry);
  }).finally(entryButtons)],
  ["m-remove", "click", () => whileRunning($("m-remove"), () => removeEntry(mGrid.selected()))
    .finally(entryButtons)],
  ["m-find", "input", () => mGrid.find($("m-find").value)],
  ["m-group", "change", groupFilter]);
