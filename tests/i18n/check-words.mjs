// Checks the page's words file ui/i18n.js.
//
//   node check-words.mjs <source dir> words <app.js>    both languages: same keys in the same order, same
//                                                      placeholders, nothing empty, every key the page uses
//                                                      (app.js: the page's script as the build joined it)
//   node check-words.mjs <source dir> said <said_dump>  the "code." keys against the native fixed sentences,
//                                                      character for character
//
// Prints every problem found and exits 1 when there is one.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const [sourceDir, mode, input] = process.argv.slice(2);
const saidDump = mode === 'said' ? input : null;
const pageScript = mode === 'words' ? input : null;
if (!saidDump && !pageScript) {
  console.error('usage: check-words.mjs <source dir> words <app.js> | said <said_dump>');
  process.exit(2);
}
const uiDir = path.join(sourceDir, 'ui');
const wordsSource = fs.readFileSync(path.join(uiDir, 'i18n.js'), 'utf8');
const problems = [];
const problem = (text) => problems.push(text);

// The words file as the page runs it, in a context with just enough of a window for its first lines.
function loadWords() {
  const context = {
    window: {
      localStorage: { getItem: () => null, setItem: () => {} },
      location: { hash: '' },
      navigator: { language: 'en-US' },
    },
    document: {},
  };
  vm.createContext(context);
  vm.runInContext(`${wordsSource}\n;globalThis.__words = { I18N, t, said, setLanguage: (l) => { LANG = l; } };`,
    context);
  return context.__words;
}

const words = loadWords();
const en = Object.keys(words.I18N.en);
const id = Object.keys(words.I18N.id);
const codeKeys = en.filter((k) => k.startsWith('code.'));

function checkTable() {
  // The words of the page's table, and eleven of this build's own: how many entries an import is writing, the
  // refusal of a second update install while one runs, the import's file picker (its title, its kind of file,
  // "All files" and its Open button), a refused import's word that a password could not be given back yet, the
  // three refusals of a delete or a save that say what was written before them, and an import's word that it was
  // saved but some former copies stayed.
  if (en.length !== 360) problem(`English has ${en.length} keys, not 360`);
  if (codeKeys.length !== 67) problem(`there are ${codeKeys.length} "code." keys, not 67`);
  if (en.join('\n') !== id.join('\n')) {
    const missing = en.filter((k) => !id.includes(k));
    const extra = id.filter((k) => !en.includes(k));
    problem(`the two languages differ in keys or order; missing in id: ${missing.join(', ') || '-'}; ` +
      `only in id: ${extra.join(', ') || '-'}`);
  }
  const arealess = ['find', 'asking', 'months'];
  for (const key of en) {
    if (!/^[a-z0-9_]+(\.[a-z0-9_]+)?$/.test(key)) problem(`key ${key} is not an area and a name`);
    if (!key.includes('.') && !arealess.includes(key)) problem(`key ${key} has no area`);
  }
  const placeholders = (text) => [...text.matchAll(/\{([a-z_]+)\}/g)].map((m) => m[1]).sort().join(',');
  for (const lang of ['en', 'id']) {
    for (const [key, text] of Object.entries(words.I18N[lang])) {
      if (typeof text !== 'string' || text === '') problem(`${lang} ${key} is empty`);
      else if (/<[a-z/!]/i.test(text)) problem(`${lang} ${key} looks like markup`);
    }
  }
  for (const key of en) {
    const a = placeholders(words.I18N.en[key] ?? '');
    const b = placeholders(words.I18N.id[key] ?? '');
    if (a !== b) problem(`${key}: placeholders differ (en {${a}}, id {${b}})`);
  }
  for (const lang of ['en', 'id']) {
    if (words.I18N[lang].months.split(' ').length !== 12) problem(`${lang} months is not twelve words`);
  }
  // A translation must not hold an English fixed sentence, and no fixed sentence may hold another: the
  // page's translation of a native text replaces sentence by sentence in one pass.
  const english = codeKeys.map((k) => [k, words.I18N.en[k]]);
  for (const key of en) {
    for (const [codeKey, sentence] of english) {
      if (words.I18N.id[key].includes(sentence)) problem(`id ${key} contains the English of ${codeKey}`);
      if (key.startsWith('code.') && key !== codeKey && words.I18N.en[key].includes(sentence)) {
        problem(`${key} contains the fixed sentence ${codeKey}`);
      }
    }
  }
}

// The file's own form: one entry per line, "key": "value",
function checkLines() {
  const body = wordsSource.slice(wordsSource.indexOf('const I18N = {'), wordsSource.indexOf('\n};\n') + 3);
  const entries = body.split('\n').filter((line) => line.startsWith('    '));
  if (entries.length !== 720) problem(`the table has ${entries.length} entry lines, not 720`);
  for (const line of entries) {
    if (!/^    "[a-z0-9_.]+": "(?:[^"\\]|\\.)*",$/.test(line)) problem(`not one "key": "value", line: ${line}`);
  }
}

// Every key the markup and the script name stands in the table.
function checkUse() {
  const markup = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');
  // The page's own script, as the markup loads it, without the words file.
  const loaded = [...markup.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
  if (loaded.join(' ') !== 'i18n.js app.js') problem(`the markup loads ${loaded.join(', ')}, not i18n.js and app.js`);
  const script = fs.readFileSync(pageScript, 'utf8');
  const markupKeys = new Set([...markup.matchAll(/data-i18n(?:-ph|-title|-aria)?="([^"]+)"/g)].map((m) => m[1]));
  if (markupKeys.size !== 61) problem(`the markup names ${markupKeys.size} distinct keys, not 61`);
  const scriptKeys = new Set([...script.matchAll(/\bt\("([a-z0-9_.]+)"/g), ...script.matchAll(/I18N\.en\["([a-z0-9_.]+)"\]/g),
    ...script.matchAll(/"([a-z0-9_]+\.[a-z0-9_]+)"(?=\s*[,)])/g)].map((m) => m[1]).filter((k) => /^[a-z]/.test(k)));
  for (const key of markupKeys) if (!en.includes(key)) problem(`the markup names ${key}, which has no words`);
  for (const key of scriptKeys) {
    if (/^(n|m|s|ws|vault|upd|about|status|banner|code|col|btn|groups|store|pw|connect|ended|badge|keys|pins|grid|history|login|tab|tabs)\./.test(key) &&
        !en.includes(key)) problem(`the script names ${key}, which has no words`);
  }
}

// The page's copies of the native fixed sentences are the native sentences.
function checkSaid() {
  const dump = execFileSync(saidDump, { encoding: 'utf8' });
  const native = dump.split('\n').filter(Boolean).map((line) => line.split('\t'));
  if (native.length !== 66) problem(`the native side has ${native.length} fixed sentences, not 66`);
  const seen = new Set();
  for (const [key, sentence] of native) {
    seen.add(key);
    if (!(key in words.I18N.en)) problem(`the native sentence ${key} has no page copy: ${sentence}`);
    else if (words.I18N.en[key] !== sentence) {
      problem(`${key} differs:\n  native: ${JSON.stringify(sentence)}\n  page:   ${JSON.stringify(words.I18N.en[key])}`);
    }
  }
  for (const key of codeKeys) {
    if (key !== 'code.cmdline_no_password' && !seen.has(key)) problem(`the page's ${key} is no native sentence`);
  }
  if (seen.has('code.cmdline_no_password')) problem('code.cmdline_no_password is the page\'s own, not native');
}

if (saidDump) {
  checkSaid();
} else {
  checkTable();
  checkLines();
  checkUse();
}

if (problems.length) {
  for (const text of problems) console.error(text);
  process.exit(1);
}
console.log(saidDump ? 'the page copies every native fixed sentence exactly' : 'the words file is complete and alike');
