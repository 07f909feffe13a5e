#!/usr/bin/env node
// Fails when the page's call table and the program's registry of bound
// methods differ.
//
//   node scripts/check-methods.mjs --program <varlo-methods>   runs the tool
//   node scripts/check-methods.mjs --names <file.json>        reads its output
//   node scripts/check-methods.mjs --print                     prints the page's list
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { compareMethodNames, pageMethodNames } from "./methods-table.mjs";

const [flag, value] = process.argv.slice(2);
const page = await pageMethodNames();

if (flag === "--print") {
  process.stdout.write(`${JSON.stringify(page, null, 2)}\n`);
  process.exit(0);
}

let text;
if (flag === "--program" && value) text = execFileSync(value, { encoding: "utf8", maxBuffer: 1 << 20 });
else if (flag === "--names" && value) text = readFileSync(value, "utf8");
else {
  console.error("usage: check-methods.mjs --program <varlo-methods> | --names <file.json> | --print");
  process.exit(2);
}

let program;
try {
  program = JSON.parse(text);
  if (!Array.isArray(program) || !program.every((n) => typeof n === "string")) throw new Error("not a list of names");
} catch (err) {
  console.error(`check-methods: the registry's list is not a JSON array of names: ${err.message}`);
  process.exit(1);
}

const diff = compareMethodNames(page, program);
const problems = [
  ...diff.missingInProgram.map((n) => `  the page calls ${n}, which the program does not bind`),
  ...diff.missingInPage.map((n) => `  the program binds ${n}, which the page's table lacks (src/lib/methods.ts)`),
  ...diff.repeated.map((n) => `  ${n} is listed twice`),
];
if (problems.length) {
  console.error(`check-methods: the page's call table and the bound methods differ:\n${problems.join("\n")}`);
  process.exit(1);
}
