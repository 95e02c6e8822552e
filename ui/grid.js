// The sort order of the lists and the list widget every table of the page is made with.
"use strict";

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

// Dotted IPv4 addresses sort by value, a port or prefix length after them as the address alone; any other text
// sorts as itself. Read a character at a time: a large book works out every row's key at its first sort, and a
// pattern costs several times more.
function ipKey(text) {
  if (text === undefined || text === null) return "";
  const digitAt = (i) => text.charCodeAt(i) >= 48 && text.charCodeAt(i) <= 57;
  let value = 0;
  let at = 0;
  for (let part = 0; part < 4; part++) {
    const from = at;
    while (at < text.length && digitAt(at)) at++;
    if (at === from) return text;
    value = value * 256 + Number(text.slice(from, at));
    if (part < 3 && text.charCodeAt(at++) !== 46) return text;
  }
  if (at === text.length) return value;
  const mark = text.charCodeAt(at++);
  if ((mark !== 58 && mark !== 47) || at === text.length) return text;
  for (; at < text.length; at++) if (!digitAt(at)) return text;
  return value;
}

// How many rows past the visible ones a list draws above and below, and how many it draws at least (also while it
// is hidden and cannot tell how tall it is), so that a short list is drawn whole.
const GRID_OVERSCAN = 8;
const GRID_MIN_ROWS = 60;

// An empty block of the given height in CSS pixels: the room of the rows a list does not draw. Its height is an
// attribute, since the page sets no style.
function gridSpacer() {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", "grid-spacer");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("width", "1");
  svg.setAttribute("height", "0");
  return svg;
}

// The same room inside a table, between its header and its rows: a body of its own holding one empty row.
function gridGap(spacer, columns) {
  return el("tbody", { class: "gap", "aria-hidden": "true" },
    el("tr", null, el("td", { colspan: columns }, spacer)));
}

// A sortable, filterable single-selection table that keeps its Find text, filter, sort, selection and
// keyboard focus across every redraw. It draws only the rows in view (and a few around them) inside its
// scrolling box, with spacers for the room of the others, so that a list of any length costs what its window
// shows; the table says its length and each row its place (aria-rowcount, aria-rowindex). The scrolling box is
// the table's own wrapper, whose header stays on top, or a page the table stands in (`scroller`), below other
// things; there the header stays with the table and the room of the rows not drawn lies inside the table, under
// the header. A body the markup gives the table keeps its id. A list of `plain` rows only shows them: none is
// selected, focused or activated (the buttons in its cells are what a person acts with).
function makeGrid(options) {
  const { table, columns, key } = options;
  const plain = !!options.plain;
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
  const tbody = el("tbody", { id: table.tBodies[0]?.id || null });
  const inPage = !!options.scroller;
  const scroller = options.scroller ?? table.parentElement;
  const above = gridSpacer();
  const below = gridSpacer();
  const aboveGap = inPage ? gridGap(above, columns.length) : null;
  if (inPage) table.replaceChildren(thead, aboveGap, tbody, gridGap(below, columns.length));
  else {
    table.replaceChildren(thead, tbody);
    table.before(above);
    table.after(below);
  }

  // What a redraw works from, kept between redraws: each row's search text (made once per row), the full list
  // in each order asked for (per column: rising, its keys, falling; made once per list, column and direction),
  // the full list in the current order, the rows shown and where each key stands in them (made when first asked
  // after each change of the rows shown).
  let searchTexts = new WeakMap();
  let orders = new Map();
  let sorted = null;
  let view = [];
  let viewQ = "";
  let place = null;
  // The drawn window [first, end) of `view`, and the height of one row as last measured.
  let first = 0;
  let end = 0;
  let rowHeight = 26;

  // The owner's rows by key, made when first needed after each `set`.
  let byKey = null;
  const rowByKey = (k) => {
    if (!byKey) {
      byKey = new Map();
      for (const row of state.rows) if (!byKey.has(key(row))) byKey.set(key(row), row);
    }
    return byKey.get(k) ?? null;
  };
  const drawnRows = () => [...tbody.querySelectorAll("tr[data-key]")];
  const drawnRow = (k) => drawnRows().find((tr) => tr.dataset.key === k) ?? null;

  function searchText(row) {
    let text = searchTexts.get(row);
    if (text === undefined) {
      text = columns.map((c) => String(c.text(row) ?? "")).join(" ").toLowerCase();
      searchTexts.set(row, text);
    }
    return text;
  }

  // The owner's rows in the sort column's order (stable: equal keys keep the owner's order, either way).
  function sortedRows() {
    if (sorted) return sorted;
    const column = columns.find((c) => c.id === state.col);
    sorted = !column || !column.sort ? state.rows : order(column, state.dir);
    return sorted;
  }

  // The rows in one column's order, kept for the next time the same order is asked for. A column's keys are
  // worked out and compared once: going down is going up with its runs of equal keys taken from the end, each
  // run still in the owner's order.
  function order(column, dir) {
    let kept = orders.get(column.id);
    if (!kept) {
      const rows = state.rows;
      const rowKeys = rows.map((row) => column.sort(row));
      const at = rows.map((_, i) => i).sort((x, y) => cmp(rowKeys[x], rowKeys[y]) || x - y);
      kept = { up: at.map((i) => rows[i]), keys: at.map((i) => rowKeys[i]), down: null };
      orders.set(column.id, kept);
    }
    if (dir > 0) return kept.up;
    if (!kept.down) {
      const { up, keys } = kept;
      kept.down = [];
      for (let runEnd = up.length; runEnd > 0;) {
        let runStart = runEnd - 1;
        while (runStart > 0 && cmp(keys[runStart - 1], keys[runEnd - 1]) === 0) runStart--;
        for (let i = runStart; i < runEnd; i++) kept.down.push(up[i]);
        runEnd = runStart;
      }
    }
    return kept.down;
  }

  // Where the row of a key stands among the rows shown, or undefined.
  function placeOf(k) {
    if (!place) {
      place = new Map();
      view.forEach((row, i) => place.set(key(row), i));
    }
    return place.get(k);
  }

  // Works out the rows shown. A Find text that only grows narrows the rows already shown rather than all of
  // them; anything else starts again from the sorted list.
  function computeView(narrowing) {
    const q = state.q;
    let rows;
    if (narrowing && viewQ && q.startsWith(viewQ)) rows = view.filter((row) => searchText(row).includes(q));
    else {
      rows = sortedRows();
      if (state.filter) rows = rows.filter(state.filter);
      if (q) rows = rows.filter((row) => searchText(row).includes(q));
    }
    view = rows;
    viewQ = q;
    place = null;
  }

  function drawHeader() {
    const focusedColumn = thead.contains(document.activeElement)
      ? document.activeElement.closest("th")?.dataset.col : null;
    thead.replaceChildren(el("tr", { "aria-rowindex": 1 }, columns.map((column) => {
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
    sorted = null;
    drawHeader();
    drawBody();
  }

  function emptyRow(text) {
    // The sentence is held to the list's view (app.css), not centred over every column: a list wider than the
    // window would show only part of it.
    return el("tr", { class: "empty-row" },
      el("td", { class: "empty", colspan: columns.length }, el("div", { class: "empty-text" }, text)));
  }

  function emptyText() {
    return typeof options.empty === "function" ? options.empty() : (options.empty ?? "");
  }

  function drawRow(row, i) {
    const k = key(row);
    return el("tr", {
      role: "row",
      "data-key": k,
      "aria-rowindex": i + 2,
      onclick: plain ? null : () => select(k, true),
      ondblclick: plain ? null : () => {
        select(k, true);
        if (options.onActivate) options.onActivate(row);
      },
    }, columns.map((column) => el("td", {
      class: column.cls || null,
      title: column.title ? column.title(row) : null,
    }, column.cell ? column.cell(row) : column.text(row))));
  }

  function setSpacers(top, bottom) {
    above.setAttribute("height", String(Math.max(0, Math.round(top))));
    below.setAttribute("height", String(Math.max(0, Math.round(bottom))));
  }

  function showOnly(tr) {
    table.removeAttribute("aria-rowcount");
    setSpacers(0, 0);
    first = end = 0;
    tbody.replaceChildren(tr);
  }

  // Where the first row would stand in the box's scrolled content, and how much of the box's top the header
  // covers. In its own wrapper the list starts at the top, under its header; in a page, wherever the table is.
  function rowsAt() {
    if (!inPage) return [0, thead.offsetHeight];
    const box = scroller.getBoundingClientRect();
    return [aboveGap.getBoundingClientRect().top - box.top - scroller.clientTop + scroller.scrollTop, 0];
  }

  // The part of `view` to draw for the box's scroll position: the rows in view, a few around them, and at least
  // GRID_MIN_ROWS.
  function windowAt() {
    const [base, stuck] = scroller ? rowsAt() : [0, 0];
    const shift = scroller ? scroller.scrollTop - base - stuck : 0;
    const top = Math.max(0, shift);
    const height = scroller ? Math.max(0, scroller.clientHeight + Math.min(0, shift)) : 0;
    let from = Math.max(0, Math.floor(top / rowHeight) - GRID_OVERSCAN);
    let to = Math.min(view.length, Math.ceil((top + height) / rowHeight) + GRID_OVERSCAN);
    if (to - from < GRID_MIN_ROWS) {
      to = Math.min(view.length, from + GRID_MIN_ROWS);
      from = Math.max(0, to - GRID_MIN_ROWS);
    }
    return [from, to];
  }

  // Draws the window of `view` at the box's scroll position; rows already drawn are kept.
  function drawWindow(force) {
    const [from, to] = windowAt();
    if (!force && from === first && to === end) return;
    const hadFocus = tbody.contains(document.activeElement);
    const kept = new Map();
    if (!force) for (const tr of drawnRows()) kept.set(tr.dataset.key, tr);
    const trs = [];
    for (let i = from; i < to; i++) {
      const row = view[i];
      trs.push(kept.get(key(row)) ?? drawRow(row, i));
    }
    first = from;
    end = to;
    table.setAttribute("aria-rowcount", String(view.length + 1));
    tbody.replaceChildren(...trs);
    measure();
    setSpacers(first * rowHeight, (view.length - end) * rowHeight);
    paint();
    if (hadFocus && !tbody.contains(document.activeElement)) {
      const back = (state.sel !== null && drawnRow(state.sel)) || tbody.querySelector('tr[tabindex="0"]');
      back?.focus({ preventScroll: true });
    }
  }

  // Rows are about alike in height (one line in the lists, a wrapped key in Device keys); the drawn rows say how
  // high on average, once they are laid out (the list may be hidden until then). Measuring lays the page out, so
  // it is done only until it has an answer, and again when the box changes size.
  let measured = false;
  function measure() {
    if (measured) return;
    const height = end > first ? tbody.getBoundingClientRect().height / (end - first) : 0;
    if (height > 0) {
      rowHeight = height;
      measured = true;
    }
  }

  function drawBody(narrowing) {
    if (state.note) {
      showOnly(emptyRow(state.note));
      if (state.sel !== null) select(null, false);
      return;
    }
    computeView(narrowing);
    if (!view.length) {
      showOnly(emptyRow(state.rows.length ? t("grid.no_match") : emptyText()));
      if (state.sel !== null) select(null, false);
      return;
    }
    drawWindow(true);
    if (state.sel !== null && placeOf(state.sel) === undefined) select(null, false);
  }

  function paint() {
    if (plain) return;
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

  // Scrolls the box so that the row at position i of `view` is in view below the header, and draws it.
  function reveal(i) {
    if (scroller) {
      const [base, stuck] = rowsAt();
      const top = base + i * rowHeight;
      const room = scroller.clientHeight - stuck;
      if (top < scroller.scrollTop) scroller.scrollTop = top;
      else if (top + rowHeight > scroller.scrollTop + room) scroller.scrollTop = top + rowHeight - room;
    }
    drawWindow(false);
  }

  tbody.addEventListener("keydown", (event) => {
    if (plain || !view.length || !drawnRows().length) return;
    const at = state.sel === null ? -1 : placeOf(state.sel) ?? -1;
    let to = null;
    if (event.key === "ArrowDown") to = at < 0 ? 0 : Math.min(at + 1, view.length - 1);
    else if (event.key === "ArrowUp") to = at < 0 ? 0 : Math.max(at - 1, 0);
    else if (event.key === "Home") to = 0;
    else if (event.key === "End") to = view.length - 1;
    if (to !== null) {
      event.preventDefault();
      const k = key(view[to]);
      select(k, true);
      reveal(to);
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

  // Scrolling and a change of the box's size draw the rows that come into view, once per frame.
  let pending = false;
  const onMove = () => {
    if (pending || state.note || !view.length) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      if (!state.note && view.length) drawWindow(false);
    });
  };
  if (scroller) {
    scroller.addEventListener("scroll", onMove, { passive: true });
    new ResizeObserver(() => {
      measured = false;
      onMove();
    }).observe(scroller);
  }

  drawHeader();

  return {
    // The rows to list; a filter given beside them, as `only` takes it, is set in the same redraw.
    set(rows, predicate) {
      state.rows = rows;
      if (predicate !== undefined) state.filter = predicate || null;
      state.note = "";
      searchTexts = new WeakMap();
      orders = new Map();
      sorted = null;
      byKey = null;
      drawBody();
    },
    say(text) {
      state.note = text ? String(text) : "";
      drawBody();
    },
    find(text) {
      state.q = String(text ?? "").trim().toLowerCase();
      drawBody(true);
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
