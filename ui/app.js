// The launcher page's script. It has no framework and no build step: a small toolkit first (commands, elements,
// the status line, display forms, tabs), then the dialog queue and the list widget, then one section per part
// of the window, and last the page's start. Every word comes from i18n.js through `t` and `said`; text from
// outside (device names, refusals, file names) only ever becomes text nodes, never markup.
"use strict";

/* ======================================================================================================
   Toolkit
   ====================================================================================================== */

// The one way a native command is called. The answer is the command's JSON value; a refusal rejects the
// promise with the native side's English sentence.
async function invoke(name, args) {
  return window.pellora.invoke(name, args ?? {});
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
// cannot start the same work twice.
async function whileRunning(button, work) {
  button.disabled = true;
  try {
    return await work();
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

// A count beside a tab: a bare number, nothing when zero.
function setCount(id, n) {
  $(id).textContent = n ? String(n) : "";
}

/* ======================================================================================================
   Dialogs
   ====================================================================================================== */

// One page-wide chain: a dialog shows only after every one requested before it has closed. A dialog that
// failed to show never blocks the ones behind it; its caller still gets the failure.
let dialogQueue = Promise.resolve(null);

function dialog(request) {
  const outcome = dialogQueue.then(() => showDialog(request));
  dialogQueue = outcome.catch(() => null);
  return outcome;
}

// A question before an act that cannot be taken back: Cancel, or the act in red. Neither is the main action,
// so Enter never confirms it. True when the person chose the act.
function confirmAct({ title, body, act, danger = false }) {
  return dialog({
    title,
    danger,
    body: el("p", {}, body),
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: false },
      { label: act, kind: "danger", value: true },
    ],
  });
}

// How long a question that arrives by itself keeps its acting answers off, so that a key or click meant for
// something else cannot trust or forget.
const GUARD_MS = 800;

// What the open dialog needs from page-wide listeners (Escape, focus kept inside); null when none is open.
let openDialog = null;

const STOP_SELECTOR = "input, select, textarea, button, a[href]";

function dialogStops(box) {
  return [...box.querySelectorAll(STOP_SELECTOR)].filter((node) =>
    !node.disabled && !node.closest("[hidden]") && !(node.tagName === "INPUT" && node.type === "hidden"));
}

function showDialog(request) {
  return new Promise((resolve) => {
    const scrim = $("scrim");
    const box = $("dialog");
    const opener = document.activeElement;
    box.className = request.danger ? "dialog danger" : "dialog";
    box.tabIndex = -1;

    const actions = request.actions ?? [];
    const buttons = actions.map((action) =>
      el("button", { type: "button", class: action.kind || null }, action.label));
    let mainButton = null;
    actions.forEach((action, i) => { if (!action.kind) mainButton = buttons[i]; });
    const state = { box, firstButton: buttons[0] ?? null };

    // Buttons held by the guard stay off until it ends, whatever else enables buttons meanwhile.
    // An action marked `held` is held too, quiet or not: "It is another device" pins a key as well.
    const held = new Set(request.guard ? buttons.filter((b, i) => !b.classList.contains("quiet") || actions[i].held) : []);
    let running = false;
    const enableAll = () => { for (const b of buttons) b.disabled = held.has(b); };
    const setBusy = (busy) => {
      running = busy;
      if (busy) {
        for (const b of buttons) b.disabled = true;
        box.setAttribute("aria-busy", "true");
      } else {
        enableAll();
        box.removeAttribute("aria-busy");
      }
      keepFocusInside();
    };
    if (held.size) {
      enableAll();
      setTimeout(() => {
        held.clear();
        if (!running) for (const b of buttons) if (b.isConnected && openDialog === state) b.disabled = false;
      }, GUARD_MS);
    }

    const notice = el("div", { class: "notice" });

    const close = (value) => {
      scrim.hidden = true;
      box.replaceChildren();
      box.removeEventListener("keydown", onKey);
      box.removeAttribute("aria-busy");
      openDialog = null;
      if (opener && opener !== document.body && opener.isConnected && !opener.disabled) opener.focus();
      resolve(value);
    };

    const press = async (action) => {
      if (running || openDialog !== state) return;
      if (!action.run) {
        close(action.value);
        return;
      }
      setBusy(true);
      let answer;
      try {
        answer = await action.run();
      } catch (failure) {
        setBusy(false);
        notice.className = "notice bad";
        notice.textContent = errText(failure);
        return;
      }
      if (answer === false) {
        setBusy(false);
        return;
      }
      close(answer === undefined ? action.value : answer);
    };
    actions.forEach((action, i) => buttons[i].addEventListener("click", () => press(action)));

    const onKey = (event) => {
      if (event.key === "Enter" && event.target.tagName === "INPUT" && mainButton) {
        event.preventDefault();
        mainButton.click();
      } else if (event.key === "Tab" || event.code === "Tab") {
        // Shift+Tab may come as the key "Unidentified" (the system's left-tab key) on the Tab key.
        const stops = dialogStops(box);
        if (!stops.length) return;
        const at = stops.indexOf(document.activeElement);
        let next;
        if (event.shiftKey) next = at <= 0 ? stops.length - 1 : at - 1;
        else next = at < 0 || at === stops.length - 1 ? 0 : at + 1;
        event.preventDefault();
        stops[next].focus();
      }
    };

    box.replaceChildren(
      el("h3", { id: "dialog-title" }, request.title),
      ...[request.body].flat(Infinity).filter((item) => item !== undefined && item !== null && item !== false),
      notice,
      el("div", { class: "actions" }, buttons));
    box.addEventListener("keydown", onKey);
    openDialog = state;
    scrim.hidden = false;
    const first = box.querySelector("input, select, button");
    if (first && !first.disabled) first.focus();
    keepFocusInside();
  });
}

// While a dialog is open the focus stays inside it: a click on the backdrop, a button turned off under the
// focus or anything else that would drop it puts it back on the dialog.
function keepFocusInside() {
  if (!openDialog) return;
  const box = openDialog.box;
  if (box.contains(document.activeElement)) return;
  const stops = dialogStops(box);
  (stops[0] ?? box).focus();
}

function onPageKey(event) {
  if (event.key === "Escape" && !$("scrim").hidden && openDialog && openDialog.firstButton) {
    openDialog.firstButton.click();
  }
}

function installDialogFocusTrap() {
  document.addEventListener("focusin", (event) => {
    if (openDialog && !openDialog.box.contains(event.target)) keepFocusInside();
  });
  $("dialog").addEventListener("focusout", () => setTimeout(keepFocusInside, 0));
  // A press on the backdrop would take the focus to the page behind it.
  $("scrim").addEventListener("mousedown", (event) => {
    if (event.target === $("scrim")) event.preventDefault();
  });
}

/* ======================================================================================================
   Sort order and lists
   ====================================================================================================== */

const COLLATOR = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

function cmp(a, b) {
  const emptyA = a === null || a === undefined || a === "";
  const emptyB = b === null || b === undefined || b === "";
  if (emptyA || emptyB) return emptyA === emptyB ? 0 : emptyA ? 1 : -1;
  const numA = typeof a === "number";
  const numB = typeof b === "number";
  if (numA && numB) return a < b ? -1 : a > b ? 1 : 0;
  if (numA !== numB) return numA ? -1 : 1;
  return COLLATOR.compare(String(a), String(b));
}

// Dotted IPv4 addresses sort by value, a port or prefix length after them as the address alone.
function ipKey(text) {
  if (text === undefined || text === null) return "";
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)(?:[:/]\d+)?$/.exec(text);
  if (!m) return text;
  return ((Number(m[1]) * 256 + Number(m[2])) * 256 + Number(m[3])) * 256 + Number(m[4]);
}

// A sortable, filterable single-selection table that keeps its Find text, filter, sort, selection and
// keyboard focus across every redraw.
function makeGrid(options) {
  const { table, columns, key } = options;
  const state = {
    rows: [],
    sel: null,
    q: "",
    filter: null,
    note: "",
    col: options.sort ? options.sort[0] : null,
    dir: options.sort ? options.sort[1] : 1,
  };
  const thead = el("thead");
  const tbody = el("tbody");
  table.replaceChildren(thead, tbody);

  const rowByKey = (k) => state.rows.find((row) => key(row) === k) ?? null;
  const drawnRows = () => [...tbody.querySelectorAll("tr[data-key]")];
  const drawnRow = (k) => drawnRows().find((tr) => tr.dataset.key === k) ?? null;

  function searchText(row) {
    return columns.map((c) => String(c.text(row) ?? "")).join(" ").toLowerCase();
  }

  function visibleRows() {
    let rows = state.rows;
    if (state.filter) rows = rows.filter(state.filter);
    if (state.q) rows = rows.filter((row) => searchText(row).includes(state.q));
    const column = columns.find((c) => c.id === state.col);
    if (column && column.sort) {
      rows = rows.map((row) => [row, column.sort(row)])
        .sort((x, y) => cmp(x[1], y[1]) * state.dir)
        .map(([row]) => row);
    }
    return rows;
  }

  function drawHeader() {
    const focusedColumn = thead.contains(document.activeElement)
      ? document.activeElement.closest("th")?.dataset.col : null;
    thead.replaceChildren(el("tr", null, columns.map((column) => {
      if (!column.sort) return el("th", { class: column.act ? "act" : null }, column.label);
      const sorted = state.col === column.id;
      return el("th", {
        class: "sortable",
        "data-col": column.id,
        "aria-sort": sorted ? (state.dir > 0 ? "ascending" : "descending") : "none",
      }, el("button", {
        type: "button",
        title: t("grid.sort_by", { col: column.label }),
        onclick: () => pressHeader(column.id),
      }, column.label, sorted ? el("span", { class: "arrow", "aria-hidden": "true" },
        state.dir > 0 ? "\u25B2" : "\u25BC") : null));
    })));
    if (focusedColumn) thead.querySelector(`th[data-col="${CSS.escape(focusedColumn)}"] button`)?.focus();
  }

  function pressHeader(id) {
    if (state.col === id) state.dir = -state.dir;
    else {
      state.col = id;
      state.dir = 1;
    }
    drawHeader();
    drawBody();
  }

  function emptyRow(text) {
    return el("tr", { class: "empty-row" }, el("td", { class: "empty", colspan: columns.length }, text));
  }

  function emptyText() {
    return typeof options.empty === "function" ? options.empty() : (options.empty ?? "");
  }

  function drawBody() {
    const hadFocus = tbody.contains(document.activeElement);
    if (state.note) {
      tbody.replaceChildren(emptyRow(state.note));
      if (state.sel !== null) select(null, false);
      return;
    }
    const rows = visibleRows();
    if (!rows.length) {
      tbody.replaceChildren(emptyRow(state.rows.length ? t("grid.no_match") : emptyText()));
      if (state.sel !== null) select(null, false);
      return;
    }
    tbody.replaceChildren(...rows.map((row) => {
      const k = key(row);
      return el("tr", {
        role: "row",
        "data-key": k,
        onclick: () => select(k, true),
        ondblclick: () => {
          select(k, true);
          if (options.onActivate) options.onActivate(row);
        },
      }, columns.map((column) => el("td", {
        class: column.cls || null,
        title: column.title ? column.title(row) : null,
      }, column.cell ? column.cell(row) : column.text(row))));
    }));
    if (state.sel !== null && !rows.some((row) => key(row) === state.sel)) select(null, false);
    else paint();
    if (hadFocus && !tbody.contains(document.activeElement) && state.sel !== null) drawnRow(state.sel)?.focus();
  }

  function paint() {
    const trs = drawnRows();
    const focusable = trs.find((tr) => tr.dataset.key === state.sel) ?? trs[0];
    for (const tr of trs) {
      const selected = tr.dataset.key === state.sel;
      tr.classList.toggle("sel", selected);
      tr.setAttribute("aria-selected", selected ? "true" : "false");
      tr.tabIndex = tr === focusable ? 0 : -1;
    }
  }

  function select(k, byPerson) {
    const changed = k !== state.sel;
    state.sel = k;
    paint();
    if ((changed || byPerson) && options.onSelect) options.onSelect(k === null ? null : rowByKey(k), !!byPerson);
  }

  tbody.addEventListener("keydown", (event) => {
    const trs = drawnRows();
    if (!trs.length) return;
    const at = trs.findIndex((tr) => tr.dataset.key === state.sel);
    let to = null;
    if (event.key === "ArrowDown") to = at < 0 ? 0 : Math.min(at + 1, trs.length - 1);
    else if (event.key === "ArrowUp") to = at < 0 ? 0 : Math.max(at - 1, 0);
    else if (event.key === "Home") to = 0;
    else if (event.key === "End") to = trs.length - 1;
    if (to !== null) {
      event.preventDefault();
      const k = trs[to].dataset.key;
      select(k, true);
      drawnRow(k)?.focus();
      return;
    }
    const selected = state.sel === null ? null : rowByKey(state.sel);
    if (!selected) return;
    if (event.key === "Enter" && options.onActivate && !event.target.closest("button")) {
      event.preventDefault();
      options.onActivate(selected);
    } else if (event.key === "Delete" && options.onDelete) {
      event.preventDefault();
      options.onDelete(selected);
    }
  });

  drawHeader();

  return {
    set(rows) {
      state.rows = rows;
      state.note = "";
      drawBody();
    },
    say(text) {
      state.note = text ? String(text) : "";
      drawBody();
    },
    find(text) {
      state.q = String(text ?? "").trim().toLowerCase();
      drawBody();
    },
    only(predicate) {
      state.filter = predicate || null;
      drawBody();
    },
    select(k) {
      select(k ?? null, false);
    },
    selected() {
      return state.sel === null ? null : rowByKey(state.sel);
    },
    get rows() {
      return state.rows;
    },
  };
}

/* ======================================================================================================
   Sign-in block
   ====================================================================================================== */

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

function datalists() {
  const listed = new Set();
  const options = [];
  for (const entry of book) {
    if (listed.has(entry.address)) continue;
    listed.add(entry.address);
    const words = [entry.name !== entry.address ? entry.name : "", entry.user].filter(Boolean);
    options.push(el("option", { value: entry.address }, words.length ? words.join(" - ") : entry.address));
  }
  for (const address of recent) {
    if (listed.has(address)) continue;
    listed.add(address);
    options.push(el("option", { value: address }, t("history.session")));
  }
  $("c-history").replaceChildren(...options);
  const groups = [...new Set(book.map((entry) => entry.group).filter(Boolean))].sort(cmp);
  $("c-groups").replaceChildren(...groups.map((group) => el("option", { value: group })));
}

// Picking one of Connect To's suggestions (not typing) links the one entry saved at that address.
function onAddressInput(event) {
  unlinkIfChanged();
  if (linked) return;
  if (event.inputType && event.inputType !== "insertReplacementText") return;
  const entry = soleEntry($("c-address").value.trim());
  if (entry) {
    link(entry);
    mGrid.select(entry.id);
  }
}

/* ======================================================================================================
   Managed tab and vault bar
   ====================================================================================================== */

let book = [];
let workspaces = [];

const mGrid = makeGrid({
  table: $("m-table"),
  key: (entry) => entry.id,
  sort: ["address", 1],
  empty: () => t("m.empty"),
  columns: [
    { id: "address", label: t("col.address"), cls: "mono", text: (e) => e.address, sort: (e) => ipKey(e.address) },
    { id: "user", label: t("col.login"), text: (e) => e.user || "\u2014", sort: (e) => e.user },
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
  groupFilter();
  if (answer.error !== null && answer.error !== undefined) mGrid.say(String(answer.error));
  else mGrid.set(book);
}

function groupFilter() {
  const select = $("m-group");
  const chosen = select.value;
  const groups = [...new Set(book.map((entry) => entry.group).filter(Boolean))].sort(cmp);
  const count = (group) => book.filter((entry) => (entry.group ?? "") === group).length;
  const options = [el("option", { value: "" }, t("groups.all", { n: book.length }))];
  for (const group of groups) options.push(el("option", { value: "g:" + group }, `${group} (${count(group)})`));
  if (groups.length && count("")) options.push(el("option", { value: "g:" }, t("groups.none", { n: count("") })));
  select.replaceChildren(...options);
  select.value = options.some((option) => option.value === chosen) ? chosen : "";
  const value = select.value;
  mGrid.only(value ? (entry) => "g:" + (entry.group ?? "") === value : null);
}

async function vaultBar() {
  const state = await invoke("vault_state");
  const bar = $("vault-bar");
  // Each button runs its step and then asks for the state again, whatever the step's outcome.
  const button = (label, step, title) => el("button", {
    type: "button",
    class: "quiet small",
    title,
    onclick: (event) => whileRunning(event.currentTarget, () => step().catch(() => {}))
      .then(() => vaultBar().catch(() => {})),
  }, label);
  if (!state.exists) {
    bar.replaceChildren(t("vault.none"), button(t("vault.create_btn"), createVault, t("vault.create_why")));
  } else if (!state.unlocked) {
    bar.replaceChildren(el("span", { class: "dot down" }), t("vault.locked"), button(t("vault.unlock_btn"), unlockVault));
  } else {
    bar.replaceChildren(el("span", { class: "dot up" }), t("vault.unlocked"),
      button(t("vault.lock"), () => invoke("vault_lock")));
  }
  return state;
}

async function createVault() {
  const state = await invoke("vault_state");
  const first = el("input", { type: "password", autocomplete: "new-password" });
  const again = el("input", { type: "password", autocomplete: "new-password" });
  try {
    await dialog({
      title: t("vault.create_title"),
      body: [
        el("p", { class: "hint" }, t("vault.create_hint", { path: state.path })),
        field(t("vault.master_min", { n: state.min_master }), first),
        field(t("vault.again"), again),
      ],
      actions: [
        { label: t("btn.cancel"), kind: "quiet", value: null },
        {
          label: t("vault.create"),
          run: async () => {
            if (first.value !== again.value) throw new Error(t("vault.differ"));
            if (textLength(first.value) < state.min_master) {
              throw new Error(t("vault.too_short", { n: state.min_master }));
            }
            await invoke("vault_create", { master: first.value });
          },
        },
      ],
    });
  } finally {
    first.value = "";
    again.value = "";
  }
}

async function unlockVault() {
  const master = el("input", { type: "password", autocomplete: "current-password" });
  try {
    await dialog({
      title: t("vault.unlock_title"),
      body: field(t("vault.master"), master),
      actions: [
        { label: t("btn.cancel"), kind: "quiet", value: null },
        { label: t("vault.unlock"), run: () => invoke("vault_unlock", { master: master.value }) },
      ],
    });
  } finally {
    master.value = "";
  }
}

// Fills the sign-in block from the device this launcher was started for, and connects when nothing is
// left to type.
function startFrom(prefill) {
  const entry = prefill.entry ? book.find((e) => e.id === prefill.entry) ?? null
    : soleEntry(prefill.address, prefill.user || undefined);
  if (prefill.handed && entry) handedEntry = entry.id;
  if (entry) {
    link(entry);
    mGrid.select(entry.id);
  } else {
    link(null);
    $("c-address").value = prefill.address ?? "";
    $("c-user").value = prefill.user ?? "";
    $("c-pass").value = "";
    passwordHint();
  }
  const waits = !!prefill.entry && entry !== null && entry.store === "vault" && !prefill.handed;
  if (entry && entry.store !== "none" && !waits) {
    $("login-form").requestSubmit();
    return;
  }
  ($("c-user").value ? $("c-pass") : $("c-user")).focus();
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
  const confirmed = await confirmAct({
    title: t("remove.title", { name: e.name }), body: t("remove.body"), act: t("btn.remove"),
  });
  if (!confirmed) return;
  try {
    await invoke("book_delete", { id: e.id });
    if (linked && linked.id === e.id) {
      linked = null;
      passwordHint();
    }
    flash(t("remove.done", { name: e.name }), "ok");
  } catch (failure) {
    flash(errText(failure), "bad");
  }
  loadBook();
}

/* ======================================================================================================
   Connect and Save of the sign-in block; the connect flow
   ====================================================================================================== */

// Until when (page clock, ms) the device's sign-in throttle holds Connect; 0 when it does not.
let throttleUntil = 0;
// The device last opened by address without a saved entry: Save binds its key to the entry it writes.
let lastOpened = null;

const APP_PORT = 17845;

// Makes sure the vault is unlocked, offering its create or unlock dialog when it is not; true when it is.
async function ensureVaultOpen() {
  const state = await invoke("vault_state");
  if (state.unlocked) return true;
  if (!state.exists) await createVault();
  else await unlockVault();
  return (await invoke("vault_state")).unlocked === true;
}

function holdConnect(seconds) {
  throttleUntil = Date.now() + seconds * 1000;
  $("c-go").disabled = true;
  flash(t("connect.throttled", { n: seconds }), "warn");
  $("flash").dataset.throttle = "1";
  const tick = () => {
    const left = Math.ceil((throttleUntil - Date.now()) / 1000);
    const counting = $("flash").dataset.throttle === "1";
    if (left > 0) {
      $("c-go").disabled = true;
      if (counting) $("flash-count").textContent = t("connect.throttled_left", { n: left });
      setTimeout(tick, 1000);
      return;
    }
    $("c-go").disabled = false;
    if (counting) flash(t("connect.throttle_over"), "info");
    $("c-pass").focus();
  };
  tick();
}

async function submitConnect(event) {
  event.preventDefault();
  if (Date.now() < throttleUntil) return;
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
    $("c-user").focus();
    return;
  }
  if (!password && !kept && !keptHere) {
    flash(t("connect.type_password"), "warn");
    $("c-pass").focus();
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
    $("c-go").disabled = Date.now() < throttleUntil;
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

// Makes sure the vault is unlocked; when it stays locked, says so with the sentence of the step that needs it.
async function vaultOpenOrSay(lockedKey = "connect.vault_locked") {
  let open = false;
  try {
    open = await ensureVaultOpen();
  } catch (failure) {
    // The vault could not even be asked about: say why rather than stop in silence.
    flash(errText(failure), "bad");
    return false;
  }
  if (!open) flash(t(lockedKey), "warn");
  return open;
}

async function connectTo(attempt) {
  const { address, review = false } = attempt;
  let { label, user, password, entryId } = attempt;
  const target = linkTarget(address);
  if (target !== null) return connectByMac({ ...attempt, mac: target });
  flash(t("connect.connecting", { address }), "info");
  const probed = await orSay("probe", { address, entryId: entryId ?? null });
  if (!probed) return false;
  const probe = probed.answer;
  if (probe.verdict === "none") {
    flash(`${t("connect.no_answer", { host: probe.host })} ${t("connect.no_answer_hint")} ${failures(probe)}.`, "bad");
    return false;
  }
  const note = portNote(probe);
  let verdict = probe.verdict;

  if (verdict === "other_entry") {
    const name = entryName(entryId, probe.authority);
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
      $("c-pass").focus();
      return false;
    }
    if (!review && other.store === "vault" && other.id !== handedEntry && !(await vaultOpenOrSay())) return false;
    link(other);
    mGrid.select(other.id);
    // A password typed for the first entry is never sent to this other device.
    ({ id: entryId, user, name: label } = other);
    password = null;
    verdict = "match";
  }

  if (!entryId && verdict === "match" && probe.entry) {
    const entry = book.find((e) => e.id === probe.entry) ?? null;
    if (entry && (!user || user === entry.user)) {
      if (!password && entry.store === "vault" && entry.id !== handedEntry && !review) {
        if (!(await vaultOpenOrSay())) return false;
      }
      link(entry);
      mGrid.select(entry.id);
      entryId = entry.id;
      user = entry.user;
      if (!label) label = entry.name;
    }
  }

  if (!review && !password) {
    const entry = entryId ? book.find((e) => e.id === entryId) : null;
    const keeps = !!entryId && (!entry || entry.store !== "none");
    if (!keeps) {
      flash(t("connect.no_kept_for_key", { address }), "warn");
      $("c-pass").focus();
      return false;
    }
  }

  let trustFor = entryId ?? null;
  const name = entryName(entryId, probe.authority);
  if (verdict === "changed") {
    const answer = await askChangedKey(name, probe);
    if (answer === "forget") {
      const forgot = await orSay("forget_pin", {
        owner: { kind: "entry", id: entryId, port: probe.port },
        spki: probe.pinned,
      });
      if (!forgot) return false;
      verdict = "first";
    } else if (answer === "another") {
      linked = null;
      passwordHint();
      mGrid.select(null);
      trustFor = null;
      entryId = null;
      verdict = "trust";
    } else {
      flash(t("changed.not_forgotten"), "warn");
      return false;
    }
  }
  if (verdict === "different") {
    if ((await askDifferent(probe)) !== "trust") {
      flash(t("connect.not"), "");
      return false;
    }
    verdict = "trust";
  }
  if (verdict === "first") {
    if ((await askFirst(probe, entryId, name, note, review)) !== "trust") {
      flash(t("connect.not"), "");
      return false;
    }
    verdict = "trust";
  }
  if (verdict === "trust") {
    const trusted = await orSay("trust", { address, port: probe.port, spki: probe.seen.spki, entryId: trustFor });
    if (!trusted) return false;
  }
  if (review) {
    flash(t("review.done"), "info");
    ((password || (entryId && linked)) ? $("c-go") : $("c-pass")).focus();
    return true;
  }
  if (!password && !entryId) {
    flash(t("connect.type_password"), "warn");
    $("c-pass").focus();
    return false;
  }
  const req = {
    address,
    port: probe.port,
    label: label || "",
    user: user || "",
    password: password || null,
    entry_id: entryId ?? null,
    port_note: note,
    lang: LANG,
  };
  const opened = await openAndSay(req, password || null, label || address);
  if (opened && !entryId) lastOpened = { address, port: probe.port, spki: probe.seen.spki };
  return opened;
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
    port: 17845,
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
      $("c-pass").focus();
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

function whichEntry(address, user) {
  const entries = entriesAt(address);
  const withUser = entries.filter((e) => e.user === user);
  const choice = el("select", {},
    entries.map((e) => el("option", { value: e.id }, t("which.update", { name: e.name, user: e.user || DASH }))),
    el("option", { value: "" }, t("which.new")));
  choice.value = withUser.length === 1 ? withUser[0].id : "";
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
    bind: lastOpened && lastOpened.address === address ? { port: lastOpened.port, spki: lastOpened.spki } : null,
  };
  let saved;
  try {
    saved = await invoke("book_save", { req });
  } catch (failure) {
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

/* ======================================================================================================
   Workspaces
   ====================================================================================================== */

function wsList() {
  const select = $("m-ws");
  const chosen = select.value;
  select.replaceChildren(
    el("option", { value: "" }, workspaces.length ? t("ws.pick") : t("ws.none")),
    ...workspaces.map((w) => el("option", { value: w.id }, `${w.name} (${w.entries.length})`)));
  select.value = workspaces.some((w) => w.id === chosen) ? chosen : "";
  wsButtons();
}

function chosenWorkspace() {
  return workspaces.find((w) => w.id === $("m-ws").value) ?? null;
}

function wsButtons() {
  const w = chosenWorkspace();
  $("m-ws-open").disabled = !(w && w.entries.length);
  $("m-ws-edit").disabled = !w;
  $("m-ws-delete").disabled = !w;
}

async function editWorkspace(w) {
  const name = el("input", { type: "text", value: w ? w.name : "" });
  const boxes = book.map((entry) => {
    const box = el("input", { type: "checkbox", id: "ws-" + entry.id, checked: !!w && w.entries.includes(entry.id) });
    const label = entry.name === entry.address ? entry.name : entry.name + " - " + entry.address;
    return { entry, box, line: el("label", { class: "check" }, box, " ", label) };
  });
  const saved = await dialog({
    title: w ? t("ws.edit_title", { name: w.name }) : t("ws.new_title"),
    body: [
      field(t("col.name"), name),
      el("p", { class: "hint" }, t("ws.pick_devices")),
      boxes.length ? el("div", {}, boxes.map((b) => b.line)) : el("p", { class: "hint" }, t("m.empty")),
    ],
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      {
        label: t("btn.save"),
        run: () => invoke("workspace_save", {
          workspace: { id: w ? w.id : "", name: name.value, entries: boxes.filter((b) => b.box.checked).map((b) => b.entry.id) },
        }),
      },
    ],
  });
  if (!saved) return;
  await loadBook();
  $("m-ws").value = saved.id;
  wsButtons();
  flash(t("ws.saved", { name: saved.name, n: saved.entries.length }), "ok");
}

async function deleteWorkspace(w) {
  const confirmed = await confirmAct({
    title: t("ws.delete_title", { name: w.name }), body: t("ws.delete_body"), act: t("ws.delete"), danger: true,
  });
  if (!confirmed) return;
  try {
    await invoke("workspace_delete", { id: w.id });
    flash(t("ws.deleted", { name: w.name }), "ok");
  } catch (failure) {
    flash(errText(failure), "bad");
  }
  loadBook();
}

async function openWorkspace(w) {
  const inVault = w.entries.some((id) => book.some((entry) => entry.id === id && entry.store === "vault"));
  if (inVault) {
    let open = false;
    try {
      open = await ensureVaultOpen();
    } catch (failure) {
      open = false;
    }
    if (!open) flash(t("ws.vault_locked"), "warn");
  }
  let answer;
  try {
    answer = await invoke("workspace_open", { id: w.id, lang: LANG === "id" ? "id" : "en" });
  } catch (failure) {
    flash(errText(failure), "bad");
    return;
  }
  let sentence = t("ws.opened", { name: w.name, n: answer.started });
  if (answer.waiting.length) sentence += " " + t("ws.waiting", { n: answer.waiting.length, list: answer.waiting.join(", ") });
  if (answer.left_out > 0) sentence += " " + t("ws.left_out", { n: answer.left_out });
  flash(sentence, answer.waiting.length || answer.left_out > 0 ? "warn" : "ok");
}

// The workspace buttons act on the chosen workspace and stay off while their call runs.
function onWorkspaceButton(id, work) {
  const button = $(id);
  return () => whileRunning(button, async () => {
    const w = id === "m-ws-new" ? null : chosenWorkspace();
    if (id !== "m-ws-new" && !w) return;
    await work(w);
  }).finally(wsButtons);
}

/* ======================================================================================================
   Neighbours tab
   ====================================================================================================== */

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
  if (entry) {
    link(entry);
    mGrid.select(entry.id);
  } else {
    link(null);
    $("c-address").value = value;
    $("c-label").value = row.identity ?? "";
    $("c-group").value = "";
    $("c-pass").value = "";
    passwordHint();
  }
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

const DASH = "\u2014";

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
    if (row.ip) fillFromNeighbour(row, false);
    else if (row.byMac) fillFromNeighbour(row, true);
    else return;
    $("login-form").requestSubmit();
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

/* ======================================================================================================
   Settings, updates and About
   ====================================================================================================== */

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
    rows.push({ who, key: pin.spki, since: when(pin.since),
      forget: () => invoke("forget_pin", { owner, spki: pin.spki }) });
  }
  for (const [serial, deviceKey] of pins.units ?? []) {
    rows.push({ who: t("keys.unit", { serial }), key: deviceKey, since: DASH,
      forget: () => invoke("forget_unit_key", { serial }) });
  }
  const body = $("pin-rows");
  if (!rows.length) {
    body.replaceChildren(el("tr", { class: "empty-row" }, el("td", { class: "empty", colspan: 4 }, t("pins.none"))));
    return;
  }
  body.replaceChildren(...rows.map((row) => el("tr", null,
    el("td", null, row.who),
    el("td", { class: "mono wrap" }, row.key),
    el("td", null, row.since),
    el("td", { class: "actions" }, el("button", {
      type: "button",
      class: "destructive small",
      onclick: () => forgetKey(row),
    }, t("btn.forget"))))));
}

async function forgetKey(row) {
  const confirmed = await confirmAct({
    title: t("pins.forget_title", { k: row.who }), body: t("pins.forget_body"), act: t("btn.forget"), danger: true,
  });
  if (!confirmed) return;
  try {
    await row.forget();
    sNote(t("keys.forgotten", { who: row.who }), "ok");
  } catch (failure) {
    sNote(errText(failure), "bad");
  }
  await loadSettings();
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

async function checkUpdate(quiet) {
  if (!quiet) sNote(t("asking"), "");
  let answer;
  try {
    answer = await invoke("check_update");
  } catch (failure) {
    if (!quiet) sNote(errText(failure), "bad");
    return;
  }
  if (!answer.offer) {
    if (!quiet) sNote(said(answer.said), answer.said === I18N.en["code.update_same"] ? "ok" : "warn");
    return;
  }
  const values = { v: answer.offer.version, cur: answer.current };
  sNote(t("upd.available", values), "info");
  if (quiet) {
    const note = $("upd-note");
    note.textContent = t("upd.note", values);
    note.title = t("upd.available", values);
    note.onclick = () => offerUpdate(answer);
    note.hidden = false;
    return;
  }
  await offerUpdate(answer);
}

async function offerUpdate(answer) {
  const mb = (answer.offer.size / 1048576).toFixed(1);
  const installed = await dialog({
    title: t("upd.title", { v: answer.offer.version }),
    body: [
      el("p", null, t("upd.body", { cur: answer.current, mb })),
      el("p", { class: "hint" }, t("upd.how")),
    ],
    actions: [
      { label: t("upd.later"), kind: "quiet", value: false },
      {
        label: t("upd.now"),
        run: async () => {
          flash(t("upd.downloading"), "info");
          await invoke("update_install", { version: answer.offer.version, sha256: answer.offer.sha256 });
          return true;
        },
      },
    ],
  });
  if (installed === true) flash(t("upd.restarting"), "ok");
}

// The answer of app_info, kept for the page's life.
let info = null;

function loadAbout() {
  if (!info) return;
  const pair = (term, ...value) => [el("dt", null, term), el("dd", null, ...value)];
  $("about-pairs").replaceChildren(...[
    pair(t("col.name"), info.name),
    pair(t("col.version"), `${info.version} (${info.build})`),
    pair(t("about.file"), el("span", { class: "mono" }, info.file_name)),
    pair(t("about.data"), el("span", { class: "mono" }, info.data_path), " - ",
      info.portable ? t("about.portable") : t("about.not_portable", { why: info.why_not_portable })),
    pair("WebView2", info.webview2),
  ].flat());
  $("about-copyright").textContent = info.copyright;
  const paragraphs = String(info.terms).split(/\n\s*\n/).map((p) => p.trim()).filter(Boolean);
  $("about-terms").replaceChildren(...paragraphs.map((p) => el("p", null, p)));
}

let licencesLoaded = false;

async function loadLicences() {
  $("about-main").hidden = true;
  $("about-licences-page").hidden = false;
  if (licencesLoaded) return;
  try {
    const response = await fetch("THIRD_PARTY_NOTICES.txt");
    if (!response.ok) throw new Error(String(response.status));
    $("licences-text").textContent = await response.text();
    licencesLoaded = true;
  } catch (failure) {
    $("licences-text").textContent = t("about.licences_missing");
  }
}

/* ======================================================================================================
   Page start and session end
   ====================================================================================================== */

// Every control and the handler it runs, connected once per page load in this order.
function wireControls() {
  const wiring = [
    ["tab-managed", "click", () => show("managed")],
    ["tab-neighbours", "click", () => show("neighbours")],
    ["tab-settings", "click", () => show("settings")],
    ["tab-about", "click", () => show("about")],
    ["tab-managed", "parent", "keydown", onTabKey],
    // The browser never sends the form anywhere; pressing Connect is the page's own business.
    ["login-form", "submit", submitConnect],
    // Save stays off while its questions and its call run, so that a second press cannot save twice.
    ["c-addset", "click", () => whileRunning($("c-addset"), addSet)],
    ["c-keep", "change", () => { $("c-store").disabled = !$("c-keep").checked; }],
    ["c-user", "input", unlinkIfChanged],
    ["c-address", "input", onAddressInput],
    ["m-ws", "change", wsButtons],
    ["m-edit", "click", () => whileRunning($("m-edit"), async () => {
      const entry = mGrid.selected();
      if (entry) await editEntry(entry);
    }).finally(entryButtons)],
    ["m-remove", "click", () => whileRunning($("m-remove"), () => removeEntry(mGrid.selected()))
      .finally(entryButtons)],
    ["m-ws-open", "click", onWorkspaceButton("m-ws-open", openWorkspace)],
    ["m-ws-new", "click", onWorkspaceButton("m-ws-new", editWorkspace)],
    ["m-ws-edit", "click", onWorkspaceButton("m-ws-edit", editWorkspace)],
    ["m-ws-delete", "click", onWorkspaceButton("m-ws-delete", deleteWorkspace)],
    ["m-find", "input", () => mGrid.find($("m-find").value)],
    ["m-group", "change", groupFilter],
    ["n-refresh", "click", refreshNeighbours],
    ["n-find", "input", () => nGrid.find($("n-find").value)],
    ["n-mac", "click", () => {
      const row = nGrid.selected();
      if (!row || !row.byMac) return;
      fillFromNeighbour(row, true);
      $("login-form").requestSubmit();
    }],
    ["s-save", "click", () => whileRunning($("s-save"), saveSettings)],
    ["s-check", "click", () => whileRunning($("s-check"), () => checkUpdate(false))],
    ["about-licences", "click", loadLicences],
    ["about-back", "click", () => show("about")],
  ];
  for (const item of wiring) {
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
  show(book.length ? "managed" : "neighbours");
  const launch = await takeLaunch();
  if (launch.cmdline_refused) flash(t("code.cmdline_no_password"), "warn");
  if (launch.prefill) startFrom(launch.prefill);
  else if (!launch.cmdline_refused) refreshNeighbours();
  if (!launch.prefill) {
    invoke("update_due").then((due) => (due === true ? checkUpdate(true) : null)).catch(() => {});
  }
  if (window.pellora && typeof window.pellora.listen === "function") {
    window.pellora.listen("session-ended", onSessionEnded);
  }
  if (!launch.prefill) $("c-address").focus();
}

// The launcher comes back when a device ended its session: the sign-in block is filled with that device.
async function onSessionEnded(event) {
  const payload = (event && typeof event === "object" && "payload" in event ? event.payload : event) ?? {};
  await loadBook();
  const entry = payload.entry_id ? book.find((e) => e.id === payload.entry_id) ?? null : null;
  if (entry) {
    link(entry);
    mGrid.select(entry.id);
  } else {
    link(null);
    $("c-address").value = payload.address ?? "";
    $("c-user").value = payload.user ?? "";
    $("c-label").value = payload.label && payload.label !== payload.address ? payload.label : "";
    $("c-pass").value = "";
    passwordHint();
  }
  if (payload.why === "pin_changed") {
    flash(t("ended.pin_changed"), "bad");
    // The key review: the probe and the key questions only, both keys shown, nothing signed in.
    await connectTo({
      address: payload.address ?? "",
      label: entry ? entry.name : payload.label ?? "",
      user: payload.user ?? "",
      password: null,
      entryId: entry ? entry.id : null,
      review: true,
    });
    return;
  }
  if (payload.why === "signed_out") flash(t("ended.signed_out"), "info");
  else flash(t("ended.router"), "warn");
  (entry && entry.store !== "none" ? $("c-go") : $("c-pass")).focus();
}

boot().catch((failure) => flash(errText(failure), "bad"));
