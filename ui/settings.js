// The Settings tab: the default store, the update source, and the device keys this PC keeps.
"use strict";

// The Device keys table: a list drawn as the Settings page scrolls through it, so that thousands of keys cost
// what the page shows. Each key, with whose it is, since when, and its own Forget; its rows are plain rows, never
// selected: the Forget of a row is all there is to act on.
const keysGrid = makeGrid({
  table: $("pin-rows").closest("table"),
  scroller: $("panel-settings"),
  plain: true,
  key: (row) => row.id,
  empty: () => t("pins.none"),
  columns: [
    { id: "who", label: t("col.device"), text: (row) => row.who },
    { id: "key", label: t("col.key"), cls: "mono wrap", text: (row) => row.key },
    { id: "since", label: t("col.since"), text: (row) => row.since },
    { id: "forget", label: "", act: true, cls: "actions", text: () => "", cell: (row) => el("button", {
      type: "button",
      class: "destructive small",
      onclick: () => forgetKey(row),
    }, t("btn.forget")) },
  ],
});

function sNote(content, kind) {
  const note = $("s-note");
  note.className = "note-line " + (kind || "");
  note.replaceChildren(content);
}

async function loadSettings() {
  let settings;
  let pins;
  let list;
  try {
    settings = await invoke("settings_get");
    pins = await invoke("pins_list");
    list = await invoke("book_list");
  } catch (failure) {
    sNote(errText(failure), "bad");
    return;
  }
  book = list.entries ?? [];
  $("s-store").value = settings.default_store;
  $("s-update").value = settings.update_url ?? "";
  $("s-check-start").checked = settings.check_at_start !== false;

  const rows = [];
  for (const [owner, pin] of pins.pins ?? []) {
    let who;
    if (owner.kind === "entry") {
      const entry = book.find((e) => e.id === owner.id);
      who = t("keys.entry", { name: entry ? entry.name : owner.id, address: entry ? entry.address : DASH,
        port: owner.port });
    } else {
      who = t("keys.address", { key: owner.key });
    }
    rows.push({ id: "pin " + JSON.stringify(owner), who, key: pin.spki, since: when(pin.since),
      forget: () => invoke("forget_pin", { owner, spki: pin.spki }) });
  }
  for (const [serial, deviceKey] of pins.units ?? []) {
    rows.push({ id: "unit " + serial, who: t("keys.unit", { serial }), key: deviceKey, since: DASH,
      forget: () => invoke("forget_unit_key", { serial }) });
  }
  keysGrid.set(rows);
}

async function forgetKey(row) {
  await confirmThen({
    title: t("pins.forget_title", { k: row.who }), body: t("pins.forget_body"), act: t("btn.forget"), danger: true,
  }, {
    act: row.forget,
    done: () => t("keys.forgotten", { who: row.who }),
    say: sNote,
    then: loadSettings,
  });
}

async function saveSettings() {
  const store = $("s-store").value;
  try {
    await invoke("settings_set", { settings: {
      default_store: store,
      update_url: $("s-update").value.trim(),
      check_at_start: $("s-check-start").checked,
    } });
  } catch (failure) {
    sNote(errText(failure), "bad");
    return;
  }
  defaultStore = store;
  if (!linked) keepUi(store);
  sNote(t("s.saved"), "ok");
}

controls(["s-save", "click", () => whileRunning($("s-save"), saveSettings)]);
