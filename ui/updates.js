// Updates: the check at start and on request, and the offer to install.
"use strict";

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

// The quiet check at start, when the update source says one is due.
function checkUpdateIfDue() {
  invoke("update_due").then((due) => (due === true ? checkUpdate(true) : null)).catch(() => {});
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

controls(["s-check", "click", () => whileRunning($("s-check"), () => checkUpdate(false))]);
