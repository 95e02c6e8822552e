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
