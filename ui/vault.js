// The vault bar of the Managed tab, the vault's create and unlock dialogs, and the check that the vault is open.
"use strict";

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

// Makes sure the vault is unlocked, offering its create or unlock dialog when it is not; true when it is.
async function ensureVaultOpen() {
  const state = await invoke("vault_state");
  if (state.unlocked) return true;
  if (!state.exists) await createVault();
  else await unlockVault();
  // The bar shows what the dialog left behind, whichever step asked for the vault.
  return (await vaultBar()).unlocked === true;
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
