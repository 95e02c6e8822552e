// Export… and Import… of the Managed toolbar: the address book sealed into a file with a passphrase, and the
// devices of such a file added to this book. The buttons are in the markup; their handlers and dialogs belong
// here, and their controls are declared here with `controls(...)` as the other parts of the window do.
"use strict";

// The least length of an export passphrase; the native side judges it and says so, the label only tells it.
const EXPORT_PASSPHRASE_MIN = 12;

// How long a call may run before its dialog says that it is still at work: opening or sealing a file derives a
// key, which takes a moment at least, and a file from elsewhere may ask for much longer.
const PROGRESS_AFTER_MS = 400;

// Runs the call with the bar (and what else says the work) shown once it has taken longer than a moment, and
// hidden again when it ends.
async function withProgress(shown, work) {
  const lines = [].concat(shown);
  const show = (hidden) => { for (const line of lines) line.hidden = hidden; };
  const timer = setTimeout(() => show(false), PROGRESS_AFTER_MS);
  try {
    return await work();
  } finally {
    clearTimeout(timer);
    show(true);
  }
}

// A bar that moves while the native side works, shown under the dialog's fields.
function progressBar() {
  return el("progress", { class: "working", "aria-label": t("asking"), hidden: true });
}

// An entry as the import names it: its name, address and user, the empty ones left out.
function whoOf(entry) {
  return [entry.name, entry.address, entry.user].filter((part) => part).join(" - ");
}

async function exportBook() {
  const first = el("input", { type: "password", autocomplete: "new-password" });
  const again = el("input", { type: "password", autocomplete: "new-password" });
  const withPasswords = el("input", { type: "checkbox", id: "export-with-pw" });
  const progress = progressBar();
  let path = null;
  try {
    path = await dialog({
      title: t("export.title"),
      body: [
        el("p", { class: "hint" }, t("export.hint")),
        field(t("export.pass", { n: EXPORT_PASSPHRASE_MIN }), first),
        field(t("vault.again"), again),
        el("label", { class: "check" }, withPasswords, " ", t("export.with_pw")),
        el("p", { class: "hint" }, t("export.with_pw_hint")),
        progress,
      ],
      actions: [
        { label: t("btn.cancel"), kind: "quiet", value: null },
        {
          label: t("export.go"),
          run: async () => {
            if (first.value !== again.value) throw new Error(t("vault.differ"));
            if (withPasswords.checked && book.some((entry) => entry.store === "vault")) {
              const state = await invoke("vault_state");
              if (!state.unlocked) throw new Error(t("export.vault_locked"));
            }
            return withProgress(progress, () =>
              invoke("book_export", { passphrase: first.value, withPasswords: withPasswords.checked }));
          },
        },
      ],
    });
  } finally {
    first.value = "";
    again.value = "";
  }
  if (path) flash(t("export.done", { path }), "ok");
}

// Opens the picked file with its passphrase: the plan of the import, or null when the person backed out. `text` is
// null for a file that cannot be an export, which is refused as the native side refuses it.
async function previewImport(file, text) {
  const passphrase = el("input", { type: "password", autocomplete: "off" });
  const progress = progressBar();
  try {
    return await dialog({
      title: t("import.title", { file: file.name }),
      body: [field(t("import.pass"), passphrase), progress],
      actions: [
        { label: t("btn.cancel"), kind: "quiet", value: null },
        {
          label: t("import.open"),
          run: () => withProgress(progress, () => {
            // The native side's own sentence for a file that cannot be an export (exportTextOf).
            if (text === null) throw new Error(t("code.export_not_ours"));
            return invoke("book_import_preview", { text, passphrase: passphrase.value });
          }),
        },
      ],
    });
  } finally {
    passphrase.value = "";
  }
}

// Every change the plan would make, counted by kind, with one choice per conflict (what is here, at first);
// Import writes them. The apply's answer, or null when the person backed out.
function decideImport(file, plan) {
  const count = (kind) => plan.items.filter((item) => item.kind === kind).length;
  const conflicts = plan.items.filter((item) => item.kind === "conflict");
  const choices = conflicts.map((item) => {
    const select = el("select", { "aria-label": t("import.choice", { who: whoOf(item.mine) }) },
      el("option", { value: "keep" }, t("import.keep")),
      el("option", { value: "replace" }, t("import.replace")));
    select.value = "keep";
    return { item, select };
  });
  const progress = progressBar();
  // A big file takes a while to write, its passwords one by one: the bar comes with how many entries it writes.
  const writing = el("p", { class: "hint import-writing", hidden: true });
  const body = [el("p", { class: "import-summary" }, t("import.summary", {
    fresh: count("new"),
    conflicts: conflicts.length,
    same: count("same"),
    twice: count("twice"),
    pw: plan.passwords,
  }))];
  if (conflicts.length) {
    body.push(el("p", { class: "hint" }, t("import.conflicts_hint")));
    body.push(el("div", { class: "import-conflicts" }, el("table", { class: "grid compact" },
      el("thead", {}, el("tr", {},
        el("th", {}, t("import.mine")), el("th", {}, t("import.theirs")), el("th", {}, t("import.decide")))),
      el("tbody", {}, choices.map(({ item, select }) =>
        el("tr", {}, el("td", {}, whoOf(item.mine)), el("td", {}, whoOf(item.theirs)), el("td", {}, select)))))));
  }
  body.push(progress, writing);
  return dialog({
    title: t("import.title", { file: file.name }),
    body,
    actions: [
      { label: t("btn.cancel"), kind: "quiet", value: null },
      {
        label: t("import.go"),
        run: () => {
          // One own member per id: Object.fromEntries defines each, so an id such as "__proto__" is like any other.
          const chosen = Object.fromEntries(choices.map(({ item, select }) => [item.theirs.id, select.value]));
          const replaced = choices.filter(({ select }) => select.value === "replace").length;
          writing.textContent = t("import.writing", { n: count("new") + replaced });
          progress.setAttribute("aria-label", writing.textContent);
          return withProgress([progress, writing],
            () => invoke("book_import_apply", { choices: chosen }));
        },
      },
    ],
  });
}

// Drops the opened file's entries and passwords on the native side; nothing to say when it cannot.
function cancelImport() {
  return invoke("book_import_cancel").catch(() => {});
}

// How much of a picked file is read first, to tell whether it can be an export at all.
const IMPORT_HEAD_BYTES = 4096;

// The format tag of an export's sealed record, and the escape character of JSON strings, as UTF-8 bytes: the native
// side opens no other kind of file as an export.
const EXPORT_FORMAT_BYTES = new TextEncoder().encode("pellora-book-export-1");
const ESCAPE_BYTE = 0x5c;

// Whether the bytes hold the needle anywhere.
function holdsBytes(bytes, needle) {
  for (let at = bytes.indexOf(needle[0]); at !== -1; at = bytes.indexOf(needle[0], at + 1)) {
    let i = 1;
    while (i < needle.length && bytes[at + i] === needle[i]) i++;
    if (i === needle.length) return true;
  }
  return false;
}

// The text of a picked file when it may be an export, or null when it cannot be one. An export is one sealed record,
// a JSON object (or the same record as an array) with nothing but blanks around it, whose format is the export's
// tag. A file that starts otherwise is not read past its head. One that starts as a JSON value is read as bytes;
// where no escape stands anywhere in it, every string in it reads as it is written, so the tag of an export's format
// would stand in it as it is: a file with neither the tag nor any escape is no export, and is never made a text. The
// native side refuses each file refused here with the sentence the page then says itself, so a wrong file of hundreds
// of megabytes is neither decoded here nor copied into a call and carried across only to be refused there.
async function exportTextOf(file) {
  // A file no longer than the head is read itself, so that one that cannot be read says so: an empty part of it is
  // read without a look at the file.
  const whole = file.size <= IMPORT_HEAD_BYTES;
  const head = await (whole ? file : file.slice(0, IMPORT_HEAD_BYTES)).text();
  const first = head.replace(/^[ \t\r\n]+/, "").charAt(0);
  if (first !== "{" && first !== "[" && (first !== "" || whole)) return null;
  let bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes.indexOf(ESCAPE_BYTE) === -1 && !holdsBytes(bytes, EXPORT_FORMAT_BYTES)) return null;
  // As the file's text is read anywhere else: UTF-8, a byte-order mark left out, what is no UTF-8 replaced.
  const text = new TextDecoder().decode(bytes);
  bytes = null;
  return text;
}

async function importBook(file) {
  let text;
  try {
    text = await exportTextOf(file);
  } catch (failure) {
    // The web engine's own words for it (in English whatever the page's language, and naming no file) are no
    // help: the page names the file the person chose.
    flash(t("import.unreadable", { file: file.name }), "bad");
    return;
  }
  const plan = await previewImport(file, text);
  text = null;
  if (!plan) {
    await cancelImport();
    return;
  }
  const intoVault = plan.passwords > 0 &&
    plan.items.some((item) => item.kind !== "same" && item.theirs && item.theirs.store === "vault");
  // A vault that stays locked gets the import's own sentence; one that cannot be asked about, its failure.
  if (intoVault && !(await vaultOpenOrSay("import.vault_locked"))) {
    await cancelImport();
    return;
  }
  const done = await decideImport(file, plan);
  if (!done) {
    await cancelImport();
    return;
  }
  await loadBook();
  flash(t("import.done", { written: done.written, kept: done.kept, same: done.same }), "ok");
}

// The words of the import's file picker, which the native side shows: the page's own, in its language.
function importPickerWords() {
  return {
    title: t("m.import_picker"),
    open: t("m.import_open"),
    cancel: t("btn.cancel"),
    all: t("m.import_all"),
    kinds: [t("m.import_kind", { ending: $("m-import-file").accept })],
  };
}

// The native picker's answer when the person chose something the page could not read (a named pipe, a socket, a
// device, a link to one): it hands the page nothing, so that the page never waits on it, and names it here.
function importPickerRefused(name) {
  flash(t("import.unreadable", { file: name }), "bad");
}

// Import…: the picker opens afresh each time, so that picking the same file again is a change too.
function pickImportFile() {
  const input = $("m-import-file");
  input.value = "";
  input.click();
}

function onImportFile() {
  const input = $("m-import-file");
  const file = input.files && input.files[0];
  if (!file) return;
  whileRunning($("m-import"), () => importBook(file)).catch((failure) => flash(errText(failure), "bad"));
}

controls(
  ["m-export", "click", () => whileRunning($("m-export"), exportBook).catch((failure) => flash(errText(failure), "bad"))],
  ["m-import", "click", pickImportFile],
  ["m-import-file", "change", onImportFile]);
