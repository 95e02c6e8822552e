// The workspaces of the Managed tab: choose, open, make, edit and delete.
"use strict";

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
  await confirmThen({
    title: t("ws.delete_title", { name: w.name }), body: t("ws.delete_body"), act: t("ws.delete"), danger: true,
  }, {
    act: () => invoke("workspace_delete", { id: w.id }),
    done: () => t("ws.deleted", { name: w.name }),
    say: flash,
    then: () => { loadBook(); },
  });
}

async function openWorkspace(w) {
  const inVault = w.entries.some((id) => book.some((entry) => entry.id === id && entry.store === "vault"));
  if (inVault) await vaultOpenOrSay("ws.vault_locked");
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

controls(
  ["m-ws", "change", wsButtons],
  ["m-ws-open", "click", onWorkspaceButton("m-ws-open", openWorkspace)],
  ["m-ws-new", "click", onWorkspaceButton("m-ws-new", editWorkspace)],
  ["m-ws-edit", "click", onWorkspaceButton("m-ws-edit", editWorkspace)],
  ["m-ws-delete", "click", onWorkspaceButton("m-ws-delete", deleteWorkspace)]);
