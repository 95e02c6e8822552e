// The About tab and its page of licence notices.
"use strict";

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

controls(
  ["about-licences", "click", loadLicences],
  ["about-back", "click", () => show("about")]);
