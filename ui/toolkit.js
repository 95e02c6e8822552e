// The launcher page's toolkit: commands, elements, the status line, display forms and the tab strip. The page has no
// framework; its script is written in one file per concern and served as one, app.js, the files joined as they are
// when the program is built (config/CMakeLists.txt names their order): this one, then the dialog queue and the list
// widget, then one file per part of the window, and last the page's start. Every word comes from i18n.js through
// `t` and `said`; text from outside (device names, refusals, file names) only ever becomes text nodes, never markup.
"use strict";

// The one way a native command is called. The answer is the command's JSON value; a refusal rejects the
// promise with the native side's English sentence. A command that succeeded is told to the page as the event
// "command-done" ({ name, args, answer }), so that a part of the window showing what it changed can follow.
async function invoke(name, args) {
  const sent = args ?? {};
  const answer = await window.pellora.invoke(name, sent);
  document.dispatchEvent(new CustomEvent("command-done", { detail: { name, args: sent, answer } }));
  return answer;
}

function $(id) {
  return document.getElementById(id);
}

// Builds an element: attributes by name ("class", "on<event>" listeners, true as a boolean attribute;
// absent, null and false skipped), then the children, flattened one level, anything not an element as text.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const DASH = "\u2014";

function badge(text, kind) {
  return el("span", { class: "badge " + (kind || "") }, text);
}

const DOT_OF_KIND = { ok: "up", bad: "bad", warn: "warn", info: "info" };

// Says one message on the status line; the later call wins, nothing clears it after a time.
function flash(text, kind) {
  const message = $("flash");
  message.className = "status-text " + (kind || "");
  message.textContent = text ? String(text) : "\u00a0";
  message.removeAttribute("title");
  delete message.dataset.throttle;
  $("flash-count").textContent = "";
  $("status-dot").className = "dot " + (DOT_OF_KIND[kind] || "none");
}

// The text to show for anything a command or a step threw, with the native fixed sentences translated.
function errText(failure) {
  if (typeof failure === "string") return said(failure);
  if (failure && failure.message) return said(failure.message);
  return said(String(failure));
}

// Lengths as the native side counts them: in code points, not UTF-16 units.
function textLength(text) {
  return [...String(text ?? "")].length;
}

// A fingerprint that may wrap only right after a colon, never inside a byte; copying it gives the text back.
function fingerprint(text) {
  const [first, ...rest] = String(text ?? "").split(":");
  return el("span", { class: "fp" }, first, rest.flatMap((piece) => [":", el("wbr"), piece]));
}

function duration(seconds) {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  if (d !== 0) return `${d}d ${h}h`;
  if (h !== 0) return `${h}h ${m}m`;
  return `${m}m ${s}s`;
}

// Month names of the page's language, so dates read the same whatever the system's locale.
const MONTHS = t("months").split(" ");

function when(seconds) {
  const date = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}, ` +
    `${two(date.getHours())}:${two(date.getMinutes())}`;
}

function field(label, input, hint) {
  if (!input.id) {
    let id;
    do id = "f-" + Math.random().toString(36).slice(2, 9); while ($(id));
    input.id = id;
  }
  return el("div", { class: "field" },
    el("label", { for: input.id }, label),
    input,
    hint ? el("p", { class: "hint" }, hint) : null);
}

const TABS = ["managed", "neighbours", "settings", "about"];
let current = "managed";

// Marks the tab shown: selected, the strip's one stop for Tab, its panel the only one drawn.
function markTab(tab) {
  current = tab;
  for (const name of TABS) {
    const shown = name === tab;
    const button = $("tab-" + name);
    button.setAttribute("aria-selected", shown ? "true" : "false");
    button.tabIndex = shown ? 0 : -1;
    $("panel-" + name).hidden = !shown;
  }
}

function show(tab) {
  markTab(tab);
  if (tab === "managed") loadBook();
  else if (tab === "settings") loadSettings();
  else if (tab === "about") {
    $("about-main").hidden = false;
    $("about-licences-page").hidden = true;
    loadAbout();
  }
}

function onTabKey(event) {
  if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
  const step = event.key === "ArrowRight" ? 1 : -1;
  const next = TABS[(TABS.indexOf(current) + step + TABS.length) % TABS.length];
  event.preventDefault();
  show(next);
  $("tab-" + next).focus();
}

// Runs one call of a button: the button stays off until the call has answered, so that a second press
// cannot start the same work twice. Turned off, the button loses the focus (a dialog it opened cannot give
// the focus back to it either); once on again it takes the focus back when nothing else has it.
async function whileRunning(button, work) {
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  try {
    return await work();
  } finally {
    if (button.isConnected) {
      button.disabled = false;
      const now = document.activeElement;
      if (hadFocus && !openDialog && (now === null || now === document.body || now === button)) button.focus();
    }
  }
}

// Every control and the handler it runs, declared by the part of the window that owns it and connected once per
// page load by the start (start.js), in the order the parts are joined. An item is [id, event, handler], or
// [id, "parent", event, handler] for the element around it.
const CONTROLS = [];

function controls(...wiring) {
  CONTROLS.push(...wiring);
}

// A count beside a tab: a bare number, nothing when zero.
function setCount(id, n) {
  $(id).textContent = n ? String(n) : "";
}

controls(
  ["tab-managed", "click", () => show("managed")],
  ["tab-neighbours", "click", () => show("neighbours")],
  ["tab-settings", "click", () => show("settings")],
  ["tab-about", "click", () => show("about")],
  ["tab-managed", "parent", "keydown", onTabKey]);
