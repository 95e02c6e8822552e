// The Neighbours tab: the devices the last scan heard, and putting one in the sign-in block.
"use strict";

// The devices of the last scan, and the scan's generation: an answer overtaken by a later scan is dropped.
let units = [];
let asking = 0;

// A MAC in lower-case colon form, or null: six hex pairs joined by ":" or by "-", one separator throughout.
function macOf(text) {
  const m = /^\s*([0-9a-f]{2})([:-])([0-9a-f]{2})\2([0-9a-f]{2})\2([0-9a-f]{2})\2([0-9a-f]{2})\2([0-9a-f]{2})\s*$/i
    .exec(String(text ?? ""));
  if (!m) return null;
  return [m[1], m[3], m[4], m[5], m[6], m[7]].join(":").toLowerCase();
}

function fillFromNeighbour(row, byMac) {
  const address = byMac ? row.mac : row.ip;
  const mac = macOf(row.mac);
  const entries = byMac ? book.filter((entry) => mac !== null && macOf(entry.address) === mac) : entriesAt(address);
  if (entries.length === 1) {
    link(entries[0]);
    return;
  }
  linked = null;
  $("c-address").value = address;
  $("c-label").value = row.identity ?? "";
  $("c-group").value = "";
  $("c-pass").value = "";
  passwordHint();
  if (entries.length > 1) flash(t("n.several_saved", { n: entries.length, address }), "info");
}

// Connect by MAC and Enter on the selected row fill the block as a pick does (the one entry saved for this device
// linked) and connect at once, with what the person typed meanwhile put back: a User that is not empty (another
// user unlinks the entry) and a Password that is not empty. A User or Password left empty is no word of the
// person's, so the linked entry's user and kept password serve.
function fillAndConnect(row, byMac) {
  const user = $("c-user").value;
  const password = $("c-pass").value;
  fillFromNeighbour(row, byMac);
  if (user.trim() !== "") $("c-user").value = user;
  if (password !== "") $("c-pass").value = password;
  unlinkIfChanged();
  $("login-form").requestSubmit();
}

function unitAddress(unit) {
  const addresses = (unit.addresses ?? []).map((a) => String(a).split("/")[0]);
  if (addresses.includes(unit.from)) return unit.from;
  return addresses.find((a) => /^\d+\.\d+\.\d+\.\d+$/.test(a)) ?? unit.from;
}

function neighbourRows() {
  return units.map((unit) => {
    const zoned = unit.zone !== undefined && unit.zone !== null && !!unit.link_local;
    return {
      key: `f:${unit.serial}:${unit.mac}`,
      unit,
      mac: unit.mac,
      ip: unitAddress(unit),
      all: unit.addresses ?? [],
      identity: unit.hostname,
      version: unit.version,
      board: unit.model,
      uptime: unit.uptime_secs ?? null,
      serial: unit.serial,
      iface: unit.iface,
      heard: unit.heard_on || unit.adapter6,
      v6: unit.link_local || "",
      ll: zoned ? `${unit.link_local}%${unit.zone}` : "",
      byMac: zoned && !!unit.tls_pin,
    };
  });
}

function keyBadge(state) {
  if (state === "pinned") return badge(t("badge.pinned"), "ok");
  if (state === "CHANGED") return badge(t("badge.changed"), "bad");
  return badge(t("badge.first"), "info");
}

function putInConnectTo(row, value) {
  nGrid.select(row.key);
  const entry = soleEntry(value);
  fillSignIn(entry, { "c-address": value, "c-label": row.identity ?? "", "c-group": "" });
  flash(t("n.put", { v: value }), "info");
}

function cellButton(row, value, labelKey, text) {
  const label = t(labelKey, { v: value });
  return el("button", {
    type: "button",
    class: "cell",
    title: label,
    "aria-label": label,
    onclick: (event) => {
      event.stopPropagation();
      putInConnectTo(row, value);
    },
    ondblclick: (event) => {
      event.stopPropagation();
      putInConnectTo(row, value);
      $("login-form").requestSubmit();
    },
  }, text);
}

const nGrid = makeGrid({
  table: $("n-table"),
  key: (row) => row.key,
  sort: ["ip", 1],
  empty: () => t("n.empty"),
  columns: [
    { id: "mac", label: t("col.mac"), cls: "mono", text: (r) => r.mac || "", sort: (r) => r.mac,
      cell: (r) => (r.mac ? cellButton(r, r.mac, "n.put_mac", r.mac) : "") },
    { id: "ip", label: t("col.ip"), cls: "mono", text: (r) => r.ip || DASH, sort: (r) => ipKey(r.ip),
      cell: (r) => (r.ip ? cellButton(r, r.ip, "n.put_ip", r.ip) : DASH),
      title: (r) => (r.all.length >= 2 ? r.all.join("\n") : null) },
    { id: "v6", label: t("col.ipv6"), cls: "mono", text: (r) => r.v6 || DASH, sort: (r) => r.v6,
      cell: (r) => (r.ll ? cellButton(r, r.ll, "n.put_ll", r.v6) : r.v6 || DASH),
      title: (r) => r.ll || null },
    { id: "identity", label: t("col.identity"), cls: "strong", text: (r) => r.identity || DASH,
      sort: (r) => r.identity },
    { id: "version", label: t("col.version"), text: (r) => r.version || "", sort: (r) => r.version },
    { id: "board", label: t("col.board"), text: (r) => r.board || "", sort: (r) => r.board },
    { id: "uptime", label: t("col.uptime"), text: (r) => (r.uptime === null ? "" : duration(r.uptime)),
      sort: (r) => r.uptime },
    { id: "serial", label: t("col.serial"), cls: "mono", text: (r) => r.serial || "", sort: (r) => r.serial },
    { id: "key", label: t("col.device_key"), text: (r) => r.unit.key_state, sort: (r) => r.unit.key_state,
      cell: (r) => keyBadge(r.unit.key_state) },
    { id: "iface", label: t("col.iface"), cls: "mono", text: (r) => r.iface || "", sort: (r) => r.iface },
    { id: "heard", label: t("col.heard"), cls: "mono", text: (r) => r.heard || "", sort: (r) => ipKey(r.heard) },
  ],
  onSelect: (row, byPerson) => {
    $("n-mac").disabled = !(row && row.byMac);
    if (!row || !byPerson) return;
    const who = row.identity || row.mac;
    if (!row.ip && row.byMac) {
      fillFromNeighbour(row, true);
      flash(t("n.by_mac_only", { who }), "info");
    } else if (!row.ip) {
      flash(t("n.no_ipv4", { who: row.identity || row.mac }), "warn");
    } else {
      fillFromNeighbour(row, false);
    }
  },
  onActivate: (row) => {
    if (row.ip) fillAndConnect(row, false);
    else if (row.byMac) fillAndConnect(row, true);
  },
});

function drawNeighbours() {
  const rows = neighbourRows();
  setCount("count-neighbours", rows.length);
  nGrid.set(rows);
}

async function refreshNeighbours() {
  const generation = ++asking;
  $("n-refresh").disabled = true;
  if (!nGrid.rows.length) nGrid.say(t("asking"));
  flash(t("n.asking_all"), "info");
  units = [];
  let sentence;
  let kind;
  let tooltip = [];
  try {
    const answer = await invoke("neighbors");
    if (generation !== asking) return;
    units = answer.units ?? [];
    const locals = (answer.locals ?? []).map(([adapter, address]) => `${address} (${adapter})`);
    const from = !locals.length ? t("n.no_network")
      : locals.length <= 3 ? locals.join(", ") : t("n.addresses", { n: locals.length });
    sentence = t(units.length === 1 ? "n.answered_one" : "n.answered", { n: units.length, from });
    const locals6 = answer.locals6 ?? [];
    if (locals6.length) sentence += " " + t("n.also_v6", { n: locals6.length });
    const held = answer.held ?? [];
    if (held.length) sentence += " " + t("n.v6_held", { list: held.join(", ") });
    tooltip = locals.concat(locals6.map(([adapter, address]) => `${address} (${adapter})`));
    kind = "none";
    drawNeighbours();
  } catch (failure) {
    if (generation !== asking) return;
    sentence = t("n.broadcast_failed", { err: errText(failure) });
    kind = "warn";
    nGrid.say(errText(failure));
  }
  $("n-refresh").disabled = false;
  flash(sentence, kind);
  if (tooltip.length) $("flash").title = tooltip.join("\n");
}

// The device key of a heard device as the connect flow learns it, shown on its row without a new scan: what the
// device announces when it is asked again, the key trusted, the key forgotten.
const KEY_STATE_OF_BINDING = { verified: "pinned", changed: "CHANGED", first: "first" };

function noteKeyState(matches, keyState, pubkey) {
  let changed = false;
  for (const unit of units) {
    if (!matches(unit) || (unit.key_state === keyState && (pubkey === undefined || unit.pubkey === pubkey))) continue;
    unit.key_state = keyState;
    if (pubkey !== undefined) unit.pubkey = pubkey;
    changed = true;
  }
  if (changed) drawNeighbours();
}

function followDeviceKeys({ detail }) {
  const { name, args, answer } = detail ?? {};
  if (name === "probe_mac" && answer && KEY_STATE_OF_BINDING[answer.binding]) {
    noteKeyState((u) => u.serial === answer.serial && macOf(u.mac) === answer.mac,
      KEY_STATE_OF_BINDING[answer.binding], answer.pubkey);
  } else if (name === "trust_mac") {
    // The text the page sent: a MAC in lower-case colon form, or a scoped link-local address.
    const sent = String(args.mac ?? "").toLowerCase();
    noteKeyState((u) => u.pubkey === args.pubkey
      && (macOf(u.mac) === sent || (!!u.link_local && `${u.link_local}%${u.zone}`.toLowerCase() === sent)), "pinned");
  } else if (name === "forget_unit_key") {
    noteKeyState((u) => u.serial === args.serial, "first");
  }
}

document.addEventListener("command-done", followDeviceKeys);

controls(
  ["n-refresh", "click", refreshNeighbours],
  ["n-find", "input", () => nGrid.find($("n-find").value)],
  ["n-mac", "click", () => {
    const row = nGrid.selected();
    if (row && row.byMac) fillAndConnect(row, true);
  }]);
