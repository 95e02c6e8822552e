// The page's start, and the launcher's return when a device ended its session. Loads last.
"use strict";

// Connects every control the parts of the window declared, once per page load.
function wireControls() {
  for (const item of CONTROLS) {
    const [id, ...rest] = item;
    let target = $(id);
    if (rest[0] === "parent") {
      target = target.parentElement;
      rest.shift();
    }
    if (!target) throw new Error("missing #" + id);
    target.addEventListener(rest[0], rest[1]);
  }
  document.addEventListener("keydown", onPageKey);
  installDialogFocusTrap();
  for (const segment of document.querySelectorAll("[data-lang]")) {
    segment.addEventListener("click", () => setLang(segment.dataset.lang));
  }
}

function showFacts() {
  document.title = info.name;
  $("status-right").textContent = t("status.version", { v: info.version }) + " \u00b7 " +
    (info.portable ? t("status.beside") : t("status.in", { path: info.data_path }));
  $("status-right").title = $("status-right").textContent;
  const lines = [];
  if (!info.portable) lines.push(t("banner.not_portable", { why: info.why_not_portable, path: info.data_path }));
  for (const error of info.load_errors ?? []) lines.push(String(error));
  $("banner").textContent = lines.join("\n");
}

async function takeLaunch() {
  try {
    const answer = await invoke("take_launch");
    return { prefill: answer?.prefill ?? null, cmdline_refused: answer?.cmdline_refused === true };
  } catch (failure) {
    return { prefill: null, cmdline_refused: false };
  }
}

async function boot() {
  applyStatic();
  wireControls();
  // The strip says which panel the markup shows, and the store choice is off while Keep is, also when the
  // start ends early.
  markTab(current);
  $("c-store").disabled = !$("c-keep").checked;
  info = await invoke("app_info");
  // A new session's launcher opens in the language of the window it came from, unless a choice is
  // stored; a language already carried over a reload is never reloaded for again.
  if (info.lang_hint && info.lang_hint !== LANG && !storedLang() && !carriedLang()) {
    setLang(info.lang_hint);
    return;
  }
  showFacts();
  await loadBook();
  keepUi(defaultStore);
  // The book was read just now: the tab is only marked, since showing Managed would read the whole book again.
  markTab(book.length ? "managed" : "neighbours");
  const launch = await takeLaunch();
  if (launch.cmdline_refused) flash(t("code.cmdline_no_password"), "warn");
  if (launch.prefill) startFrom(launch.prefill);
  else if (!launch.cmdline_refused) refreshNeighbours();
  if (!launch.prefill) checkUpdateIfDue();
  if (window.pellora && typeof window.pellora.listen === "function") {
    window.pellora.listen("session-ended", onSessionEnded);
  }
  if (!launch.prefill) focusPage($("c-address"));
}

// A session's name that only repeats its address is no name the person gave: the address as typed, or the
// address as the native side writes it, alone or with the port it opened ("localhost:17845", "[::1]:17845"),
// whatever the letter case, IPv6 form or scheme prefixes the person typed. An IPv6 address takes a port only
// inside brackets.
function namesAddress(label, address) {
  if (!address || label === address) return label === address;
  const withPort = /^(.*):(\d{1,5})$/.exec(label);
  if (withPort) {
    const bare = address.replace(/^\[(.*)\]$/, "$1");
    if (withPort[1] === (withPort[1].includes(":") ? `[${bare}]` : bare)) return true;
  }
  const typed = hostPortOf(address);
  if (!typed) return false;
  const written = bracketHost(typed.host);
  const port = withPort ? Number(withPort[2]) : 443;
  if (typed.port !== null && port !== typed.port) return false;
  return label === `${written}:${port}` || (port === 443 && label === written);
}

// The launcher comes back when a device ended its session: the sign-in block is filled with that device.
async function onSessionEnded(event) {
  const payload = (event && typeof event === "object" && "payload" in event ? event.payload : event) ?? {};
  await loadBook();
  const entry = payload.entry_id ? book.find((e) => e.id === payload.entry_id) ?? null : null;
  const label = payload.label && !namesAddress(payload.label, payload.address) ? payload.label : "";
  fillSignIn(entry, {
    "c-address": payload.address ?? "",
    "c-user": payload.user ?? "",
    "c-label": label,
  });
  if (payload.why === "pin_changed") {
    flash(t("ended.pin_changed"), "bad");
    // The key review: the probe and the key questions only, both keys shown, nothing signed in.
    await connectTo({
      address: payload.address ?? "",
      label: entry ? entry.name : label,
      user: payload.user ?? "",
      password: null,
      entryId: entry ? entry.id : null,
      review: true,
    });
    return;
  }
  if (payload.why === "signed_out") flash(t("ended.signed_out"), "info");
  else flash(t("ended.router"), "warn");
  focusPage(entry && entry.store !== "none" ? $("c-go") : $("c-pass"));
}

boot().catch((failure) => flash(errText(failure), "bad"));
