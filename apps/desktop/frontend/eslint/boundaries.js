// Imports run one way: shared code (lib, components) → features → app.
// A feature is entered only through its index.ts, so what it offers the
// rest of the page is written down in one place. Tests and the testing
// helpers may reach anywhere: they mount the page as a user sees it.
import path from "node:path";

const src = path.resolve(import.meta.dirname, "..", "src");

// Where a src-relative path lives: ["shared"], ["feature", name, rest] or ["app"].
function room(rel) {
  const parts = rel.split("/");
  if (parts[0] === "features" && parts[1]) return ["feature", parts[1], parts.slice(2).join("/")];
  if (parts[0] === "app" || parts[0] === "main.tsx") return ["app"];
  return ["shared"];
}

function resolve(spec, fromFile) {
  let abs;
  if (spec.startsWith("@/")) abs = path.join(src, spec.slice(2));
  else if (spec.startsWith(".")) abs = path.resolve(path.dirname(fromFile), spec);
  else return null; // a package
  const rel = path.relative(src, abs).split(path.sep).join("/");
  return rel.startsWith("..") ? null : rel;
}

const isTest = (rel) => /\.test\.[tj]sx?$/.test(rel) || rel.startsWith("testing/");

export default {
  rules: {
    "import-boundaries": {
      meta: {
        type: "problem",
        docs: { description: "shared → features → app; features only through their index.ts" },
        schema: [],
        messages: {
          upward: "{{from}} code may not import {{to}} ({{spec}})",
          door: "enter the {{feature}} feature through its index.ts, not {{spec}}",
        },
      },
      create(context) {
        const file = context.filename;
        const fromRel = path.relative(src, file).split(path.sep).join("/");
        if (fromRel.startsWith("..") || isTest(fromRel)) return {};
        const from = room(fromRel);
        const check = (node) => {
          const spec = node.source?.value;
          if (typeof spec !== "string") return;
          const rel = resolve(spec, file);
          if (rel === null) return;
          const to = room(rel);
          if (to[0] === "shared") return;
          if (to[0] === "app") {
            if (from[0] !== "app") context.report({ node, messageId: "upward", data: { from: from[0], to: "the app", spec } });
            return;
          }
          if (from[0] === "shared") {
            context.report({ node, messageId: "upward", data: { from: "shared", to: "a feature", spec } });
            return;
          }
          if (from[0] === "feature" && from[1] === to[1]) return;
          if (to[2] !== "" && to[2] !== "index" && to[2] !== "index.ts") {
            context.report({ node, messageId: "door", data: { feature: to[1], spec } });
          }
        };
        return { ImportDeclaration: check, ExportNamedDeclaration: check, ExportAllDeclaration: check, ImportExpression: check };
      },
    },
  },
};
