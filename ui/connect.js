// Connect and Save of the sign-in block; the connect flow by address and by MAC.
"use strict";

// What the page keeps from one connect attempt for the next ones and for Save.
const connecting = {
  // Until when (page clock, ms) the device's sign-in throttle holds Connect; 0 when it does not.
  throttleUntil: 0,
  // The device whose key was last taken by address without a saved entry, by a successful open or by the person's
  // answer to a key question (opened or not): Save binds that key to the entry it writes, since it is the key the
  // person accepted for the device at that address, and offers to update only an entry that key is the own of.
  lastAccepted: null,
};

// The device's app service; by MAC the device is only ever reached there.
const APP_PORT = 17845;

function holdConnect(seconds) {
  connecting.throttleUntil = Date.now() + seconds * 1000;
  $("c-go").disabled = true;
  flash(t("connect.throttled", { n: seconds }), "warn");
  $("flash").dataset.throttle = "1";
  const tick = () => {
    const left = Math.ceil((connecting.throttleUntil - Date.now()) / 1000);
    const counting = $("flash").dataset.throttle === "1";
    if (left > 0) {
      $("c-go").disabled = true;
      if (counting) $("flash-count").textContent = t("connect.throttled_left", { n: left });
      setTimeout(tick, 1000);
      return;
    }
    $("c-go").disabled = false;
    if (counting) flash(t("connect.throttle_over"), "info");
    focusPage($("c-pass"));
  };
  tick();
}

async function submitConnect(event) {
  event.preventDefault();
  if (Date.now() < connecting.throttleUntil) return;
  const address = $("c-address").value.trim();
  const user = $("c-user").value.trim();
  const password = $("c-pass").value;
  if (!address) {
    flash(t("connect.type_address"), "warn");
    return;
  }
  const entry = linked && linked.address === address && linked.user === user ? linked : null;
  const kept = !!entry && entry.store !== "none";
  const keptHere = !entry && !password && entriesAt(address).some((e) => e.store !== "none");
  if (!user && !keptHere) {
    flash(t("connect.type_user"), "warn");
    focusPage($("c-user"));
    return;
  }
  if (!password && !kept && !keptHere) {
    flash(t("connect.type_password"), "warn");
    focusPage($("c-pass"));
    return;
  }
  if (entry && !password && entry.store === "vault" && entry.id !== handedEntry && !(await vaultOpenOrSay())) return;
  $("c-pass").value = "";
  remember(address);
  // One attempt at a time: a second Enter while the probe waits on a port would open the device twice.
  $("c-go").disabled = true;
  $("c-addset").disabled = true;
  try {
    await connectTo({
      address,
      label: $("c-label").value.trim() || (entry ? entry.name : ""),
      user,
      password: password || null,
      entryId: entry ? entry.id : null,
    });
  } finally {
    $("c-addset").disabled = false;
    $("c-go").disabled = Date.now() < connecting.throttleUntil;
  }
}

function portName(port) {
  return port === APP_PORT ? t("port.app") : port === 443 ? t("port.https") : t("port.other");
}

function failures(probe) {
  return (probe.failed ?? [])
    .map((f) => t("connect.port_failed", { port: f.port, svc: portName(f.port), err: said(String(f.error)) }))
    .join("; ");
}

function portNote(probe) {
  const svc = portName(probe.port);
  return probe.failed && probe.failed.length
    ? t("connect.on_port_after", { port: probe.port, svc, failed: failures(probe) })
    : t("connect.on_port", { port: probe.port, svc });
}

// A scoped IPv6 link-local address ("fe80::1%12", brackets allowed), lower case, or null.
function scopedOf(text) {
  const m = /^\s*\[?(fe[89ab][0-9a-f]{0,2}:[0-9a-f:]+%[0-9]+)\]?\s*$/i.exec(String(text ?? ""));
  return m ? m[1].toLowerCase() : null;
}

// The MAC form first: a MAC written with colons would otherwise pass for an IPv6 text.
function linkTarget(text) {
  return macOf(text) ?? scopedOf(text);
}

function entryName(id, fallback) {
  const entry = id ? book.find((e) => e.id === id) : null;
  return entry ? entry.name : fallback;
}

function pairs(rows) {
  return el("dl", { class: "pairs" }, rows.flatMap(([label, value, mono]) =>
    [el("dt", {}, label), el("dd", { class: mono === false ? null : "mono" }, value)]));
}

function keyDialog(request) {
  return dialog({ guard: true, ...request });
}

function askOtherEntry(other, name, who) {
  return keyDialog({
    title: t("other.title", { other, name }),
    body: el("p", {}, t("other.p1", { who, other, name })),
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      { label: t("other.use", { other }), value: "use" },
    ],
  });
}

function askChangedKey(name, probe) {
  return keyDialog({
    danger: true,
    title: t("changed.title"),
    body: [
      el("p", {}, t("changed.p1", { who: `${name} (${probe.authority})` })),
      el("p", {}, t("changed.p2")),
      pairs([
        [t("changed.pinned"), fingerprint(probe.pinned)],
        [t("changed.offered"), fingerprint(probe.seen.spki)],
        [t("changed.offered_cert"), fingerprint(probe.seen.cert)],
      ]),
      el("p", { class: "hint" }, t("changed.another_hint", { name })),
    ],
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      { label: t("changed.another"), kind: "quiet", value: "another", held: true },
      { label: t("changed.forget"), kind: "danger", value: "forget" },
    ],
  });
}

function askDifferent(probe) {
  const who = probe.authority;
  return keyDialog({
    title: t("different.title", { who }),
    body: [
      el("p", {}, t("different.p1", { who })),
      el("p", { class: "hint" }, t("different.p2")),
      pairs([
        ...(probe.known ?? []).map((key) => [t("different.known"), fingerprint(key)]),
        [t("changed.offered"), fingerprint(probe.seen.spki)],
        [t("changed.offered_cert"), fingerprint(probe.seen.cert)],
      ]),
    ],
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      { label: t("different.keep_both"), value: "trust" },
    ],
  });
}

function askFirst(probe, entryId, name, note, review) {
  return keyDialog({
    title: t("first.title", { who: entryId ? name : probe.authority }),
    body: [
      el("p", {}, entryId ? t("first.p1_entry", { name }) : t("first.p1")),
      entryId && probe.known_here ? el("p", { class: "hint" }, t("first.known_here", { name })) : null,
      el("p", { class: "hint" }, t("first.p2")),
      pairs([
        [t("first.cert"), fingerprint(probe.seen.cert)],
        [t("first.key"), fingerprint(probe.seen.spki)],
        [t("first.port"), note, false],
      ]),
      probe.is_name ? el("div", { class: "notice warn" }, t("first.name_warning", { host: probe.host })) : null,
    ],
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      { label: review ? t("first.trust_only") : t("first.trust"), value: "trust" },
    ],
  });
}

// Runs a command whose refusal ends the attempt: the refusal is said, and the answer is then undefined.
async function orSay(name, args) {
  try {
    return { answer: await invoke(name, args) };
  } catch (failure) {
    flash(errText(failure), "bad");
    return null;
  }
}


// One attempt by address: the probe, the entry it turns out to be, the key questions, then the window. The steps
// share the attempt's state in one object, which they fill in and change as they learn.
async function connectTo(request) {
  const target = linkTarget(request.address);
  if (target !== null) return connectByMac({ ...request, mac: target });
  const attempt = { ...request, review: request.review ?? false, probe: null, note: "", verdict: null, trustFor: null };
  flash(t("connect.connecting", { address: attempt.address }), "info");
  const probed = await orSay("probe", { address: attempt.address, entryId: attempt.entryId ?? null });
  if (!probed) return false;
  const probe = probed.answer;
  if (probe.verdict === "none") {
    flash(`${t("connect.no_answer", { host: probe.host })} ${t("connect.no_answer_hint")} ${failures(probe)}.`, "bad");
    return false;
  }
  attempt.probe = probe;
  attempt.note = portNote(probe);
  attempt.verdict = probe.verdict;
  if (attempt.verdict === "other_entry" && !(await takeOtherEntry(attempt))) return false;
  if (!(await takeProbedEntry(attempt))) return false;
  if (!hasPassword(attempt)) return false;
  if (!(await settleKey(attempt))) return false;
  return openAttempt(attempt);
}

// The device is saved as another entry: the person may connect to that one instead.
async function takeOtherEntry(attempt) {
  const { probe, review } = attempt;
  const name = entryName(attempt.entryId, probe.authority);
  const other = book.find((e) => e.id === probe.entry) ?? null;
  const otherName = entryName(probe.entry, probe.authority);
  const answer = await askOtherEntry(otherName, name, probe.authority);
  if (answer !== "use" || !other) {
    flash(t("connect.not"), "");
    return false;
  }
  if (!review && other.store === "none") {
    link(other);
    flash(t("other.type_pw", { other: other.name }), "warn");
    focusPage($("c-pass"));
    return false;
  }
  if (!review && other.store === "vault" && other.id !== handedEntry && !(await vaultOpenOrSay())) return false;
  link(other);
  mGrid.select(other.id);
  // A password typed for the first entry is never sent to this other device.
  attempt.entryId = other.id;
  attempt.user = other.user;
  attempt.label = other.name;
  attempt.password = null;
  attempt.verdict = "match";
  return true;
}

// An address typed without an entry that the probe matched to a saved entry (of the same user) becomes that entry.
async function takeProbedEntry(attempt) {
  const { probe } = attempt;
  if (attempt.entryId || attempt.verdict !== "match" || !probe.entry) return true;
  const entry = book.find((e) => e.id === probe.entry) ?? null;
  if (!entry || (attempt.user && attempt.user !== entry.user)) return true;
  if (!attempt.password && entry.store === "vault" && entry.id !== handedEntry && !attempt.review) {
    if (!(await vaultOpenOrSay())) return false;
  }
  link(entry);
  mGrid.select(entry.id);
  attempt.entryId = entry.id;
  attempt.user = entry.user;
  if (!attempt.label) attempt.label = entry.name;
  return true;
}

// Without a typed password the attempt goes on only for an entry that keeps one.
function hasPassword(attempt) {
  if (attempt.review || attempt.password) return true;
  const entry = attempt.entryId ? book.find((e) => e.id === attempt.entryId) : null;
  if (!!attempt.entryId && (!entry || entry.store !== "none")) return true;
  flash(t("connect.no_kept_for_key", { address: attempt.address }), "warn");
  focusPage($("c-pass"));
  return false;
}

// The key questions the probe's verdict calls for, and the trust they end in.
async function settleKey(attempt) {
  const { probe, review } = attempt;
  attempt.trustFor = attempt.entryId ?? null;
  const name = entryName(attempt.entryId, probe.authority);
  if (attempt.verdict === "changed") {
    const answer = await askChangedKey(name, probe);
    if (answer === "forget") {
      const forgot = await orSay("forget_pin", {
        owner: { kind: "entry", id: attempt.entryId, port: probe.port },
        spki: probe.pinned,
      });
      if (!forgot) return false;
      attempt.verdict = "first";
    } else if (answer === "another") {
      linked = null;
      passwordHint();
      mGrid.select(null);
      attempt.trustFor = null;
      attempt.entryId = null;
      dropSavedName(attempt);
      attempt.verdict = "trust";
    } else {
      flash(t("changed.not_forgotten"), "warn");
      return false;
    }
  }
  if (attempt.verdict === "different") {
    if ((await askDifferent(probe)) !== "trust") {
      flash(t("connect.not"), "");
      return false;
    }
    // No entry is linked here and no saved entry holds this key: a device beside the saved ones.
    dropSavedName(attempt);
    attempt.verdict = "trust";
  }
  if (attempt.verdict === "first") {
    if ((await askFirst(probe, attempt.entryId, name, attempt.note, review)) !== "trust") {
      flash(t("connect.not"), "");
      return false;
    }
    attempt.verdict = "trust";
  }
  if (attempt.verdict === "trust") {
    const trusted = await orSay("trust",
      { address: attempt.address, port: probe.port, spki: probe.seen.spki, entryId: attempt.trustFor });
    if (!trusted) return false;
    if (!attempt.trustFor) acceptedByAddress(attempt.address, probe);
  }
  return true;
}

// The key review ends here; any other attempt opens the device's window.
async function openAttempt(attempt) {
  const { address, probe, password, entryId, label, user } = attempt;
  if (attempt.review) {
    flash(t("review.done"), "info");
    focusPage((password || (entryId && linked)) ? $("c-go") : $("c-pass"));
    return true;
  }
  if (!password && !entryId) {
    flash(t("connect.type_password"), "warn");
    focusPage($("c-pass"));
    return false;
  }
  const req = {
    address,
    port: probe.port,
    label: label || "",
    user: user || "",
    password: password || null,
    entry_id: entryId ?? null,
    port_note: attempt.note,
    lang: LANG,
  };
  const opened = await openAndSay(req, password || null, label || address);
  if (opened && !entryId) acceptedByAddress(address, probe);
  return opened;
}

function acceptedByAddress(address, probe) {
  connecting.lastAccepted = { address, port: probe.port, spki: probe.seen.spki };
}

// The saved entries at the host the address names, in whatever form each was saved.
function savedAtHost(address) {
  const at = hostPortOf(address);
  return book.filter((e) => e.address === address || (at !== null && hostPortOf(e.address)?.host === at.host));
}

// A device the person called another is none of the saved ones at its address: a name that came from one of
// them (the entry the block stood for, or a pick before) is that device's, and neither its window nor a later
// Save carries it.
function dropSavedName(attempt) {
  const names = new Set(savedAtHost(attempt.address).map((e) => e.name));
  if (names.has($("c-label").value.trim())) $("c-label").value = "";
  if (names.has(attempt.label)) attempt.label = "";
}

// The device key announced for a serial is not the one this PC pinned for it.
function askChangedUnitKey(reply) {
  return keyDialog({
    danger: true,
    title: t("key.changed_title"),
    body: [
      el("p", {}, t("key.changed_a"), " ", el("b", {}, reply.serial), " ", t("key.changed_b")),
      el("p", {}, t("key.changed_p2")),
      el("p", { class: "mono" }, t("key.offered", { key: reply.pubkey })),
    ],
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      { label: t("changed.forget"), kind: "danger", value: "forget" },
    ],
  });
}

// A first contact by MAC cannot be verified: the signature only shows that the reply is consistent, so its
// badge has no colour beside the warning.
function askFirstByMac(reply, who, review) {
  return keyDialog({
    title: t("mac.first_title", { who }),
    body: [
      el("p", {}, t("mac.first_p1")),
      el("p", { class: "hint" }, t("mac.first_p2")),
      pairs([
        [t("col.serial"), reply.serial],
        ["MAC", t("key.on", { mac: reply.mac, iface: reply.iface })],
        [t("col.device_key"), [el("span", { class: "mono" }, reply.pubkey), " ", badge(t("mac.not_verified"), "warn")], false],
        [t("mac.https_key"), fingerprint(reply.tls_pin)],
        [t("mac.signature"), badge(t("mac.signed_consistent")), false],
        [t("mac.adapter"), reply.adapter || DASH, false],
        [t("mac.via"), reply.url],
      ]),
    ],
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      { label: review ? t("first.trust_only") : t("first.trust"), value: "trust" },
    ],
  });
}

// By MAC or link-local address the device is found among the neighbours and trusted through the device key
// that signs its HTTPS key; the native side sends no kept password to a device that is not verified.
async function connectByMac(attempt) {
  const { mac, address, label, user, password, entryId, review = false } = attempt;
  flash(t("mac.looking", { mac }), "info");
  let probed = await orSay("probe_mac", { mac });
  if (!probed) return false;
  let reply = probed.answer;
  const who = label || reply.hostname || mac;
  if (reply.binding === "changed") {
    if ((await askChangedUnitKey(reply)) !== "forget") {
      flash(t("changed.not_forgotten"), "warn");
      return false;
    }
    if (!(await orSay("forget_unit_key", { serial: reply.serial }))) return false;
    probed = await orSay("probe_mac", { mac });
    if (!probed) return false;
    reply = probed.answer;
  }
  if (reply.binding === "first") {
    if ((await askFirstByMac(reply, who, review)) !== "trust") {
      flash(t("connect.not"), "");
      return false;
    }
    if (!(await orSay("trust_mac", { mac, pubkey: reply.pubkey, tlsPin: reply.tls_pin }))) return false;
  }
  if (review) {
    flash(t("review.done"), "info");
    return true;
  }
  const req = {
    address,
    port: APP_PORT,
    label: label || "",
    user: user || "",
    password: password || null,
    entry_id: entryId ?? null,
    port_note: reply.url,
    lang: LANG,
    mac,
  };
  return openAndSay(req, password || null, who);
}

async function openAndSay(req, password, who) {
  let answer;
  try {
    answer = await invoke("open_router", { req });
  } catch (failure) {
    const text = typeof failure === "string" ? failure : failure && failure.message ? failure.message : String(failure);
    const throttle = /^Too many tries: wait (\d+) s/.exec(text);
    if (throttle) {
      holdConnect(Number(throttle[1]));
    } else if (text.startsWith(I18N.en["code.password_refused"])) {
      flash(`${errText(failure)} ${t("connect.retype")}`, "bad");
      $("c-pass").value = "";
      focusPage($("c-pass"));
    } else {
      flash(errText(failure), "bad");
    }
    return false;
  }
  const saved = answer && answer.signin === "saved";
  const words = saved ? (password ? t("open.signed_in_typed") : t("open.signed_in")) : "";
  const sentence = t("connect.opened", { who, port: req.port, svc: portName(req.port) });
  flash(words ? `${sentence} ${words}` : sentence, "ok");
  if (saved) invoke("launcher_hide").catch(() => {});
  return true;
}

// The keys the pin store holds, as it is on disk now: each entry's own keys (id -> their fingerprints) and the
// keys accepted at an address without an entry (pin key -> their fingerprints). Null when it cannot be asked.
async function keysOnDisk() {
  let answer;
  try {
    answer = await invoke("pins_list");
  } catch (failure) {
    return null;
  }
  const own = new Map();
  const accepted = new Map();
  for (const [owner, pin] of answer?.pins ?? []) {
    if (!owner || !pin) continue;
    const [map, key] = owner.kind === "entry" ? [own, owner.id] : owner.kind === "address" ? [accepted, owner.key] : [];
    if (!map) continue;
    if (!map.has(key)) map.set(key, new Set());
    map.get(key).add(pin.spki);
  }
  return { own, accepted };
}

// Whether Save may offer to update the entry: only when the key just opened at its address is the entry's own.
// Every key kept at the address may be the one just opened, besides the one this page last opened or accepted
// there by address (`lastAccepted`): the page's memory is no proof, since another launcher or session process on
// the same data folder may have opened another device there after it (and a reloaded page has none). An entry
// with keys of its own is offered only when each such key is among them; an entry with none only while the
// address holds at most one key and that key is no other entry's. Without the pin store, never.
function isThisDevice(entry, address, keys) {
  if (!keys) return false;
  const at = hostPortOf(address);
  if (at === null) return true;
  const owned = (e) => keys.own.get(e.id) ?? new Set();
  const others = savedAtHost(address).filter((e) => e.id !== entry.id);
  const mine = owned(entry);
  // The keys that may have been opened: every key kept at the host, the entries' and those accepted by address.
  const opened = new Set([...mine, ...others.flatMap((e) => [...owned(e)])]);
  const prefix = `${bracketHost(at.host)}:`;
  for (const [key, spkis] of keys.accepted) {
    if (key.startsWith(prefix) && portOf(key.slice(prefix.length)) !== null) for (const spki of spkis) opened.add(spki);
  }
  const last = connecting.lastAccepted;
  if (last && last.address === address) opened.add(last.spki);
  if (mine.size > 0) return [...opened].every((spki) => mine.has(spki));
  return opened.size <= 1 && !others.some((e) => owned(e).size > 0);
}

async function whichEntry(address, user) {
  const keys = await keysOnDisk();
  const entries = entriesAt(address);
  const withUser = entries.filter((e) => e.user === user);
  const choice = el("select", {},
    entries.map((e) => el("option", { value: e.id }, t("which.update", { name: e.name, user: e.user || DASH }))),
    el("option", { value: "" }, t("which.new")));
  // Never the entry of another device than the one just opened: saving over it would write this device's
  // password into that customer's entry.
  choice.value = withUser.length === 1 && isThisDevice(withUser[0], address, keys) ? withUser[0].id : "";
  return dialog({
    title: t("which.title", { address }),
    body: [el("p", {}, t("which.p1", { n: entries.length, address })), field(t("which.label"), choice)],
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      { label: t("btn.save"), run: () => (choice.value === "" ? "new" : { id: choice.value }) },
    ],
  }).then((answer) => {
    if (answer === null || answer === undefined) return null;
    if (answer === "new") return "new";
    return entriesAt(address).find((e) => e.id === answer.id) ?? null;
  });
}

async function addSet() {
  const address = $("c-address").value.trim();
  const user = $("c-user").value.trim();
  const password = $("c-pass").value;
  if (!address) {
    flash(t("addset.type_first"), "warn");
    return;
  }
  let target = linked && linked.address === address ? linked : null;
  if (!target && entriesAt(address).length) {
    const chosen = await whichEntry(address, user);
    if (chosen === null) {
      flash(t("addset.not"), "");
      return;
    }
    target = chosen === "new" ? null : chosen;
  }
  let store = $("c-keep").checked ? $("c-store").value : "none";
  let noneTyped = false;
  if ($("c-keep").checked && !password && (!target || target.store === "none")) {
    store = "none";
    noneTyped = true;
  }
  if (store === "vault" && (password || (target && target.store !== "vault")) && !(await vaultOpenOrSay("addset.vault_locked"))) {
    return;
  }
  const req = {
    entry: {
      id: target ? target.id : "",
      name: $("c-label").value.trim() || address,
      address,
      user,
      group: $("c-group").value.trim(),
      store,
    },
    password: store !== "none" && password ? password : null,
    bind: connecting.lastAccepted && connecting.lastAccepted.address === address
      ? { port: connecting.lastAccepted.port, spki: connecting.lastAccepted.spki } : null,
  };
  let saved;
  try {
    saved = await invoke("book_save", { req });
  } catch (failure) {
    // A refusal may still follow another launcher's change of the book: the list shows the file as it is now.
    await loadBook();
    flash(errText(failure), "bad");
    return;
  }
  $("c-pass").value = "";
  await loadBook();
  const entry = book.find((e) => e.id === saved.id) ?? saved;
  link(entry);
  mGrid.select(entry.id);
  const word = STORE_TEXT[store] ?? store;
  const where = store === "none" ? t("addset.where_none")
    : password ? t("addset.where_kept", { store: word }) : t("addset.where_same", { store: word });
  const sentence = t(target ? "addset.updated" : "addset.added", { name: entry.name, where });
  flash(noneTyped ? `${sentence} ${t("addset.none_typed")}` : sentence, "ok");
}

controls(
  // The browser never sends the form anywhere; pressing Connect is the page's own business.
  ["login-form", "submit", submitConnect],
  // Save stays off while its questions and its call run, so that a second press cannot save twice.
  ["c-addset", "click", () => whileRunning($("c-addset"), addSet)]);
