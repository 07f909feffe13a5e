// Differential test of the html package's tree builder against parse5: every
// input is parsed as a document and as the content of a body element by both,
// and the two trees (html5lib dump format) must be equal.
//
//   node diff.mjs TOOL [--generate N] PATH...
//
// TOOL is the html_tree_dump program. A PATH is a file, a folder (every file
// in it, recursively) or an html5lib .dat file (each test's #data). With
// --generate, N mail-shaped documents (newsletters with nested tables and
// style sheets, Outlook mail, quoted replies) are added, most of them
// mangled: cut, spliced and sprinkled with markup that exercises the
// tree builder's harder rules.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

let parse5;
try {
  parse5 = await import('parse5');
} catch {
  console.error('diff.mjs: parse5 is not installed; run scripts/deps');
  process.exit(2);
}
const { parse, parseFragment, defaultTreeAdapter: adapter } = parse5;
// Mail is shown without scripts, so noscript content is markup.
const OPTIONS = { scriptingEnabled: false };

const NS = {
  svg: 'http://www.w3.org/2000/svg',
  math: 'http://www.w3.org/1998/Math/MathML',
  xlink: 'http://www.w3.org/1999/xlink',
  xml: 'http://www.w3.org/XML/1998/namespace',
  xmlns: 'http://www.w3.org/2000/xmlns/',
};

function dump(root) {
  const out = [];
  const walk = (node, depth) => {
    for (const c of node.childNodes) {
      const ind = '| ' + '  '.repeat(depth);
      if (c.nodeName === '#text') {
        out.push(`${ind}"${c.value}"`);
      } else if (c.nodeName === '#comment') {
        out.push(`${ind}<!-- ${c.data} -->`);
      } else if (c.nodeName === '#documentType') {
        let s = `${ind}<!DOCTYPE ${c.name}`;
        if (c.publicId || c.systemId) s += ` "${c.publicId}" "${c.systemId}"`;
        out.push(s + '>');
      } else {
        const ns = c.namespaceURI === NS.svg ? 'svg ' : c.namespaceURI === NS.math ? 'math ' : '';
        out.push(`${ind}<${ns}${c.tagName}>`);
        const attrs = c.attrs.map((a) => {
          let name = a.name;
          if (a.namespace === NS.xlink) name = 'xlink ' + a.name;
          else if (a.namespace === NS.xml) name = 'xml ' + a.name;
          else if (a.namespace === NS.xmlns) name = 'xmlns ' + a.name;
          return [name, a.value];
        });
        attrs.sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
        for (const [n, v] of attrs) out.push(`${ind}  ${n}="${v}"`);
        if (c.tagName === 'template' && c.namespaceURI === 'http://www.w3.org/1999/xhtml') {
          out.push(`${ind}  content`);
          walk(c.content, depth + 2);
        } else {
          walk(c, depth + 1);
        }
      }
    }
  };
  walk(root, 0);
  return out.length ? out.join('\n') + '\n' : '';
}

// ---- Inputs ------------------------------------------------------------------

function* filesUnder(p) {
  const st = fs.statSync(p);
  if (st.isFile()) {
    yield p;
    return;
  }
  for (const e of fs.readdirSync(p).sort()) yield* filesUnder(path.join(p, e));
}

function datInputs(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const inputs = [];
  let data = null;
  for (const l of lines) {
    if (l === '#data') {
      data = [];
    } else if (l === '#errors' && data !== null) {
      inputs.push(data.join('\n'));
      data = null;
    } else if (data !== null) {
      data.push(l);
    }
  }
  return inputs;
}

function rng(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor'.split(' ');
const SPRINKLE = [
  '<b>', '</b>', '<i>', '</i>', '<a href=x>', '</a>', '<font color=red>', '</font>', '<nobr>',
  '<p>', '</p>', '<div>', '</div>', '<span>', '<table>', '</table>', '<tr>', '<td>', '</td>',
  '<th>', '<tbody>', '<caption>', '<colgroup><col>', '</tr>', '<li>', '<ul>', '<dd>', '<dt>',
  '<h1>', '</h2>', '<form>', '</form>', '<button>', '<select>', '<option>', '<optgroup>',
  '</select>', '<textarea>', '</textarea>', '<title>', '<style>', '</style>', '<script>',
  '</script>', '<noscript>', '<template>', '</template>', '<svg>', '</svg>', '<math>',
  '<mi>', '<foreignObject>', '<desc>', '<annotation-xml encoding="text/html">', '<![CDATA[x]]>',
  '<frameset>', '<frame>', '<head>', '<body x=1>', '</body>', '<html lang=en>', '</html>',
  '<!-- c -->', '<!--', '-->', '<!DOCTYPE html>', '<image>', '<isindex>', '<marquee>',
  '<object>', '<applet>', '<plaintext>', '<xmp>', '<iframe>', '<pre>\n', '<listing>', '<hr>',
  '<br>', '</br>', '</p>', '<input type=hidden>', '<keygen>', '<ruby><rb>', '<rt>', '<rp>',
  '<search>', '<menu>', '<dialog>', '<summary>', '\0', '&amp;', '&#0;', '&#x110000;', '&nbsp',
  '\r\n', '<o:p>', '</o:p>', '<v:shape>', '<![if !supportLists]>', '<![endif]>',
];

function mail(r) {
  const words = (n) => Array.from({ length: n }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
  const kind = Math.floor(r() * 3);
  let s = '';
  if (kind === 0) {
    s += '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">';
    s += '<html><head><meta charset="utf-8"><title>News</title><style>';
    for (let i = 0; i < 10; i++) s += `.c${i} td a:hover { color: #333 } @media (max-width:600px){.c${i}{width:100%!important}}`;
    s += '</style></head><body bgcolor="#fff">';
    for (let b = 0; b < 3 + r() * 6; b++) {
      s += `<table width="600" class="c${b}"><tr><td style="padding:20px"><table width="100%"><tr><td>`;
      s += `<a href="https://x.example/t?u=1&amp;id=${b}"><img src="https://img.example/${b}.jpg" alt=""></a>`;
      s += `</td></tr></table><h2>${words(4)} &mdash; more</h2><p>${words(30)}</p><p><span style="font-weight:bold">${words(3)}</span> ${words(12)}</p></td></tr></table>`;
    }
    s += '</body></html>';
  } else if (kind === 1) {
    s += '<html xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office"><head><!--[if gte mso 9]><xml><o:OfficeDocumentSettings></o:OfficeDocumentSettings></xml><![endif]--><style><!-- p.MsoNormal {margin:0} --></style></head>';
    s += '<body lang="EN-US"><div class="WordSection1">';
    for (let i = 0; i < 4 + r() * 8; i++) s += `<p class="MsoNormal"><span style="font-size:11pt">${words(15)}<o:p></o:p></span></p>`;
    s += '<div style="border:none;border-top:solid #E1E1E1 1.0pt"><p class="MsoNormal"><b>From:</b> A &lt;a@x&gt;<br><b>Sent:</b> Monday</p></div>';
    s += `<table class="MsoTableGrid" border=1><tr><td width=200><p class=MsoNormal>${words(3)}<o:p></o:p></p></td><td><p>${words(2)}</td></tr></table></div></body></html>`;
  } else {
    s += `<div dir="ltr">${words(8)}<br><br>`;
    const depth = 1 + Math.floor(r() * 12);
    for (let i = 0; i < depth; i++) s += `<div class="gmail_quote">On Mon wrote:<br><blockquote style="margin:0 0 0 .8ex">${words(10)}<br>`;
    for (let i = 0; i < depth; i++) s += '</blockquote></div>';
    s += '</div>';
  }
  // Most inputs are mangled.
  const edits = r() < 0.2 ? 0 : 1 + Math.floor(r() * 12);
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(r() * (s.length + 1));
    const op = r();
    if (op < 0.5) {
      s = s.slice(0, at) + SPRINKLE[Math.floor(r() * SPRINKLE.length)] + s.slice(at);
    } else if (op < 0.75) {
      s = s.slice(0, at) + s.slice(at + Math.floor(r() * 40));
    } else {
      const from = Math.floor(r() * s.length);
      s = s.slice(0, at) + s.slice(from, from + Math.floor(r() * 200)) + s.slice(at);
    }
  }
  return s;
}

// ---- Main ------------------------------------------------------------------

const args = process.argv.slice(2);
const tool = args.shift();
let generate = 0;
const inputs = []; // [label, bytes]
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--generate') {
    generate = Number(args[++i]);
    continue;
  }
  for (const f of filesUnder(args[i])) {
    if (f.endsWith('.dat')) {
      datInputs(f).forEach((d, k) => inputs.push([`${f}#${k}`, Buffer.from(d, 'utf8')]));
    } else {
      inputs.push([f, fs.readFileSync(f)]);
    }
  }
}
const r = rng(20261216);
for (let i = 0; i < generate; i++) inputs.push([`generated mail ${i}`, Buffer.from(mail(r), 'utf8')]);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'parse5-diff-'));
let compared = 0;
let limited = 0;
// parse5 keeps the select rules from before the standard let select hold
// other markup ("in select" mode), so trees with a select are compared only
// when they agree and are otherwise counted apart.
let selectDiffer = 0;
const hasSelect = (text) => /<select/i.test(text);
const mismatches = [];
try {
  const batch = 400;
  for (let start = 0; start < inputs.length; start += batch) {
    const chunk = inputs.slice(start, start + batch);
    const files = chunk.map(([, bytes], k) => {
      const f = path.join(tmp, `${start + k}.html`);
      fs.writeFileSync(f, bytes);
      return f;
    });
    const out = execFileSync(tool, files, { maxBuffer: 1 << 30 });
    let pos = 0;
    const next = (label) => {
      const nl = out.indexOf(10, pos);
      const head = out.subarray(pos, nl).toString('latin1');
      const [got, n] = head.split(' ');
      if (got !== label) throw new Error(`diff.mjs: bad tool output at ${pos}: ${head}`);
      const body = out.subarray(nl + 1, nl + 1 + Number(n)).toString('utf8');
      pos = nl + 1 + Number(n);
      return body;
    };
    for (const [label, bytes] of chunk) {
      const text = bytes.toString('utf8');
      const ours = next('#document');
      const oursFragment = next('#fragment');
      const body = adapter.createElement('body', 'http://www.w3.org/1999/xhtml', []);
      const pairs = [
        ['document', ours, () => dump(parse(text, OPTIONS))],
        ['fragment', oursFragment, () => dump(parseFragment(body, text, OPTIONS))],
      ];
      for (const [what, got, want] of pairs) {
        if (got.startsWith('error: ')) {
          limited++;
          continue;
        }
        compared++;
        const w = want();
        if (got === w) continue;
        if (hasSelect(text)) {
          selectDiffer++;
        } else {
          mismatches.push({ label, what, text, got, want: w });
        }
      }
    }
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}

for (const m of mismatches.slice(0, 10)) {
  const g = m.got.split('\n');
  const w = m.want.split('\n');
  let line = 0;
  while (line < g.length && g[line] === w[line]) line++;
  console.log(`MISMATCH ${m.label} (${m.what})\ninput: ${JSON.stringify(m.text.slice(0, 400))}`);
  console.log(`first difference at line ${line + 1}:\n  ours:   ${g.slice(line, line + 3).join('\n          ')}\n  parse5: ${w.slice(line, line + 3).join('\n          ')}`);
}
console.log(
  `parse5 differential: ${inputs.length} inputs, ${compared} trees compared, ` +
    `${mismatches.length} differ, ${selectDiffer} with a select differ by its older rules in parse5, ` +
    `${limited} over our limits`,
);
process.exit(mismatches.length === 0 ? 0 : 1);
