// The dialog queue: one dialog at a time, the focus kept inside it, Escape as its first button.
"use strict";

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

// Asks before an act that cannot be taken back and, when the person chose it, takes it: `say` tells what was done
// or why not, and `then` shows the outcome afterwards whatever it was. False when the person cancelled.
async function confirmThen(question, { act, done, say, then }) {
  if (!(await confirmAct(question))) return false;
  try {
    await act();
    say(done(), "ok");
  } catch (failure) {
    say(errText(failure), "bad");
  }
  await then();
  return true;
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
    // `last` is the element inside the dialog that last had the focus: the field the person is typing in.
    const state = { box, firstButton: buttons[0] ?? null, last: null };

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
      box.removeEventListener("focusin", onFocusIn);
      box.removeEventListener("focusout", onFocusOut);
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
        // A long dialog in a small window scrolls: the reason is brought into sight with the buttons below it,
        // its start first where both do not fit.
        buttons[0]?.parentElement.scrollIntoView({ block: "nearest" });
        notice.scrollIntoView({ block: "nearest" });
        return;
      }
      if (answer === false) {
        setBusy(false);
        return;
      }
      close(answer === undefined ? action.value : answer);
    };
    actions.forEach((action, i) => buttons[i].addEventListener("click", () => press(action)));

    const onFocusIn = (event) => {
      state.last = event.target;
      markKeyboardFocus(event.target);
    };
    const onFocusOut = (event) => event.target.classList?.remove(KEYBOARD_FOCUS);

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
    box.addEventListener("focusin", onFocusIn);
    box.addEventListener("focusout", onFocusOut);
    openDialog = state;
    scrim.hidden = false;
    // The engine settles a tooltip only when the pointer moves: the one of the button pressed to open this
    // dialog would stay over it, under a pointer at rest, until the mouse moved. The program looks again.
    invoke("recheck_pointer").catch(() => {});
    const first = box.querySelector("input, select, button");
    if (first && !first.disabled) first.focus();
    keepFocusInside();
  });
}

// While a dialog is open the focus stays inside it: a click on the backdrop, a button turned off under the
// focus or anything else that would drop it puts it back on the dialog, on the field the person was in when
// that field can still take it (so that what they go on typing lands where they were typing), else on the
// dialog's first stop.
function keepFocusInside() {
  if (!openDialog) return;
  const box = openDialog.box;
  if (box.contains(document.activeElement)) return;
  const stops = dialogStops(box);
  const last = openDialog.last;
  if (last && stops.includes(last)) last.focus();
  else (stops[0] ?? box).focus();
}

// Puts the focus on a control of the page for what the person does next, unless a dialog is open: then the
// person is answering it, and the focus stays where they are.
function focusPage(node) {
  if (!openDialog) node.focus();
}

function onPageKey(event) {
  if (event.key === "Escape" && !$("scrim").hidden && openDialog && openDialog.firstButton) {
    openDialog.firstButton.click();
  }
}

// The focus mark of a control the keyboard brought the focus to. The engine marks a move by Tab (:focus-visible),
// but not one a script makes for the keyboard (the dialog's Tab round, the first stop of a dialog opened by a
// key): inside a dialog the page marks those itself, with a class the style sheet draws as the focus mark.
const KEYBOARD_FOCUS = "keyed";
let keyboardLast = false;

function markKeyboardFocus(node) {
  if (keyboardLast && node.classList) node.classList.add(KEYBOARD_FOCUS);
}

function installDialogFocusTrap() {
  // Whether the person's last act was a key or a press of the mouse (a press on a button leaves it unmarked).
  document.addEventListener("keydown", () => { keyboardLast = true; }, true);
  document.addEventListener("mousedown", () => { keyboardLast = false; }, true);
  document.addEventListener("focusin", (event) => {
    if (openDialog && !openDialog.box.contains(event.target)) keepFocusInside();
  });
  $("dialog").addEventListener("focusout", () => setTimeout(keepFocusInside, 0));
  // A press on the backdrop would take the focus to the page behind it.
  $("scrim").addEventListener("mousedown", (event) => {
    if (event.target === $("scrim")) event.preventDefault();
  });
}
