// Addresses as the native side reads and writes them: what a typed address names (host and port) and the
// host's one written form. The rules are the native parser's, step for step, so that the page's comparisons
// (a session's name that only repeats its address, the keys pinned at an address) agree with what the native
// side wrote; the web engine's URL parser writes some addresses otherwise (an IPv4-mapped IPv6 address in hex).
"use strict";

// Four decimal parts of 0-255 without leading zeros, as bytes; null for anything else.
function ipv4Bytes(text) {
  const m = /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$/.exec(text);
  if (!m) return null;
  const parts = m.slice(1);
  if (parts.some((part) => (part.length > 1 && part[0] === "0") || Number(part) > 255)) return null;
  return parts.map(Number);
}

// The 16-bit groups of one side of a "::" (or of a whole address without one); only the side that ends the
// address may end with a dotted IPv4 part, which counts as two groups.
function ipv6Groups(text, ipv4Tail) {
  const groups = [];
  if (text === "") return groups;
  const parts = text.split(":");
  for (let i = 0; i < parts.length; i += 1) {
    const part = parts[i];
    if (i === parts.length - 1 && ipv4Tail && part.includes(".")) {
      const bytes = ipv4Bytes(part);
      if (!bytes) return null;
      groups.push((bytes[0] << 8) | bytes[1], (bytes[2] << 8) | bytes[3]);
      return groups;
    }
    if (!/^[0-9a-fA-F]{1,4}$/.test(part)) return null;
    groups.push(parseInt(part, 16));
    if (groups.length > 8) return null;
  }
  return groups;
}

// The eight groups of an IPv6 address in any of its texts (no brackets, no zone), or null.
function ipv6Of(text) {
  const gap = text.indexOf("::");
  if (gap < 0) {
    const groups = ipv6Groups(text, true);
    return groups && groups.length === 8 ? groups : null;
  }
  const after = text.slice(gap + 2);
  if (after.includes("::") || after.startsWith(":")) return null;
  const head = ipv6Groups(text.slice(0, gap), false);
  const tail = ipv6Groups(after, true);
  if (!head || !tail || head.length + tail.length > 7) return null;
  return [...head, ...Array(8 - head.length - tail.length).fill(0), ...tail];
}

// The one text of an IPv6 address: lower-case hex without leading zeros, the first longest run of two or
// more zero groups written "::", and an IPv4-mapped address as "::ffff:" and its dotted form.
function ipv6Text(groups) {
  if (groups.slice(0, 5).every((g) => g === 0) && groups[5] === 0xffff) {
    return `::ffff:${groups[6] >> 8}.${groups[6] & 0xff}.${groups[7] >> 8}.${groups[7] & 0xff}`;
  }
  let bestStart = 8;
  let bestLength = 0;
  for (let i = 0; i < 8;) {
    if (groups[i] !== 0) {
      i += 1;
      continue;
    }
    let end = i;
    while (end < 8 && groups[end] === 0) end += 1;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }
  if (bestLength < 2) bestStart = 8;
  let text = "";
  for (let i = 0; i < 8; i += 1) {
    if (i === bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (text !== "" && !text.endsWith(":")) text += ":";
    text += groups[i].toString(16);
  }
  return text;
}

// Unicode's white space, which the native side trims from both ends of what a person types (the web engine's
// own trim differs at the edges: it keeps U+0085 and drops U+FEFF).
const WHITE_SPACE = "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const IS_WHITE = new RegExp(`^[${WHITE_SPACE}]$`);

// Walked from each end rather than matched by a pattern anchored at the end, which would try again from every
// white space inside the text: a book entry's address with a long run of them would hold the page for seconds.
function trimmed(text) {
  const whole = String(text ?? "");
  let start = 0;
  let end = whole.length;
  while (start < end && IS_WHITE.test(whole[start])) start += 1;
  while (end > start && IS_WHITE.test(whole[end - 1])) end -= 1;
  return whole.slice(start, end);
}

// Six pairs of hex digits joined by ":" or by "-", which the native side takes for a MAC, never an address.
function isMacText(text) {
  const t = trimmed(text);
  if (t.includes(":") && t.includes("-")) return false;
  const parts = t.split(t.includes(":") ? ":" : "-");
  return parts.length === 6 && parts.every((part) => /^[0-9a-fA-F]{2}$/.test(part));
}

// An optional "+" and decimal digits (leading zeros allowed) of value 1-65535, or null.
function portOf(text) {
  const m = /^\+?([0-9]+)$/.exec(text);
  if (!m) return null;
  const value = Number(m[1]);
  return value >= 1 && value <= 65535 ? value : null;
}

function isHostName(text) {
  if (text.length > 253) return false;
  return text.split(".").every((label) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(label));
}

// The host and port a typed address names, as the native side reads it: "https://" and then "http://" dropped
// (in any letter case), a path dropped, an IPv6 address (bracketed when a port follows) in its one text, a host
// name or IPv4 address in lower case without trailing dots. Null for what it refuses (a MAC or link-local
// address among them, which is not dialled by address).
function hostPortOf(typed) {
  if (isMacText(typed)) return null;
  let text = trimmed(typed);
  if (/^https:\/\//i.test(text)) text = text.slice(8);
  if (/^http:\/\//i.test(text)) text = text.slice(7);
  text = text.split(/[/?#]/)[0];
  if (text === "" || text.includes("@")) return null;
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    const groups = close < 0 ? null : ipv6Of(text.slice(1, close));
    if (!groups) return null;
    const after = text.slice(close + 1);
    if (after === "") return { host: ipv6Text(groups), port: null };
    const port = after.startsWith(":") ? portOf(after.slice(1)) : null;
    return port === null ? null : { host: ipv6Text(groups), port };
  }
  const colons = (text.match(/:/g) ?? []).length;
  if (colons >= 2) {
    const groups = ipv6Of(text);
    return groups ? { host: ipv6Text(groups), port: null } : null;
  }
  let host = text;
  let port = null;
  if (colons === 1) {
    [host] = text.split(":");
    port = portOf(text.slice(host.length + 1));
    if (port === null) return null;
  }
  host = host.replace(/\.+$/, "");
  if (host === "" || (!ipv4Bytes(host) && !isHostName(host))) return null;
  return { host: host.replace(/[A-Z]/g, (c) => c.toLowerCase()), port };
}

// The host as the native side writes it beside a port: an IPv6 address in brackets.
function bracketHost(host) {
  return host.includes(":") ? `[${host}]` : host;
}
