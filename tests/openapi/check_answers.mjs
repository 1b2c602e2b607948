// Holds real answers of the service against its OpenAPI description.
//
//   node tests/openapi/check_answers.mjs NODE_MODULES docs/openapi.json ANSWERS.jsonl...
//
// Each line of an answers file is one answer a test received: {"method",
// "path", "status", "content_type", "headers" (names in lower case,
// optional), "body"}. An answer to an operation the document describes
// must have a documented status, one of that status's media types, a body
// the media type's schema accepts (JSON parsed first) and every required
// header the document names, valid too. An answer outside the operations
// must be one the document's preamble describes: 404 for a path it does not
// name, 405 for a named path with another method, 301 for a path not in
// canonical form. Prints what each operation's answers covered; exits 1 on
// any answer that does not match, on an operation whose success no answer
// showed, or when no answer was read at all.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [modules, docPath, ...answerFiles] = process.argv.slice(2);
if (!modules || !docPath || answerFiles.length === 0) {
  console.error("usage: check_answers.mjs NODE_MODULES openapi.json ANSWERS.jsonl...");
  process.exit(2);
}
const require = createRequire(path.resolve(modules) + "/");
const Ajv2020 = require("ajv/dist/2020").default;

const doc = JSON.parse(readFileSync(docPath, "utf8"));
// OpenAPI 3.1 schemas are JSON Schema 2020-12; the document's own keywords
// around them (paths, responses, ...) are not schema keywords.
const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema(doc, "openapi.json");
const pointer = (parts) => parts.map((p) => encodeURIComponent(String(p).replace(/~/g, "~0").replace(/\//g, "~1"))).join("/");
const compiled = new Map();
function validator(parts) {
  const ref = "openapi.json#/" + pointer(parts);
  if (!compiled.has(ref)) compiled.set(ref, ajv.compile({ $ref: ref }));
  return compiled.get(ref);
}

const failures = [];
const covered = new Map(); // "METHOD path status" -> count
let outside = 0;
let total = 0;

// The document's path for a request path: the same, or a template whose
// parameters ("/ui/{name}") each stand for one segment.
function templateOf(p) {
  if (doc.paths[p]) return p;
  const escape = (s) => s.replace(/[.*+?^$()|[\]\\]/g, "\\$&");
  for (const t of Object.keys(doc.paths)) {
    if (!t.includes("{")) continue;
    const re = new RegExp("^" + t.split(/\{[^}]+\}/).map(escape).join("[^/]+") + "$");
    if (re.test(p)) return t;
  }
  return p;
}

function check(answer, where) {
  const a = { ...answer, path: templateOf(answer.path) };
  const method = a.method.toLowerCase();
  const item = doc.paths[a.path];
  // HEAD is answered by a GET operation, without a body.
  const opMethod = method === "head" && item?.get ? "get" : method;
  const op = item?.[opMethod];
  if (!op) {
    outside++;
    const ok = (a.status === 405 && item) || (a.status === 404 && !item) || a.status === 301;
    if (!ok) failures.push(`${where}: ${a.method} ${a.path} answered ${a.status}, which the document does not describe`);
    return;
  }
  const key = `${opMethod.toUpperCase()} ${a.path} ${a.status}`;
  covered.set(key, (covered.get(key) || 0) + 1);
  const resp = op.responses[String(a.status)];
  if (!resp) {
    failures.push(`${where}: ${a.method} ${a.path}: status ${a.status} is not documented`);
    return;
  }
  const types = Object.keys(resp.content || {});
  const ct = a.content_type || "";
  const mediaType = types.find((t) => t === ct) ?? types.find((t) => !t.includes(";") && t === ct.split(";")[0].trim());
  if (types.length > 0 && mediaType === undefined) {
    failures.push(`${where}: ${a.method} ${a.path} ${a.status}: Content-Type ${JSON.stringify(ct)} is not one of ${types.join(", ")}`);
    return;
  }
  for (const [name, h] of Object.entries(resp.headers || {})) {
    if (!a.headers) break;
    const value = a.headers[name.toLowerCase()];
    if (value === undefined) {
      if (h.required) failures.push(`${where}: ${a.method} ${a.path} ${a.status}: header ${name} missing`);
      continue;
    }
    const v = validator(["paths", a.path, opMethod, "responses", String(a.status), "headers", name, "schema"]);
    if (!v(value)) failures.push(`${where}: ${a.method} ${a.path} ${a.status}: header ${name}: ${ajv.errorsText(v.errors)}`);
  }
  if (mediaType === undefined || method === "head") return;
  let value = a.body;
  if (mediaType.split(";")[0].trim() === "application/json") {
    try {
      value = JSON.parse(a.body);
    } catch (e) {
      failures.push(`${where}: ${a.method} ${a.path} ${a.status}: body is not JSON: ${e.message}`);
      return;
    }
  }
  const v = validator(["paths", a.path, opMethod, "responses", String(a.status), "content", mediaType, "schema"]);
  if (!v(value)) {
    failures.push(`${where}: ${a.method} ${a.path} ${a.status}: ${ajv.errorsText(v.errors)}; body ${a.body.slice(0, 200)}`);
  }
}

for (const file of answerFiles) {
  const lines = readFileSync(file, "utf8").split("\n").filter((l) => l.trim() !== "");
  lines.forEach((line, i) => {
    total++;
    check(JSON.parse(line), `${path.basename(file)}:${i + 1}`);
  });
}

const answerFailures = failures.length;
// What the answers covered, operation by operation.
for (const [p, item] of Object.entries(doc.paths)) {
  for (const [m, op] of Object.entries(item)) {
    const count = (s) => covered.get(`${m.toUpperCase()} ${p} ${s}`) || 0;
    console.log(`${m.toUpperCase()} ${p}  ${Object.keys(op.responses).map((s) => `${s}:${count(s)}`).join(" ")}`);
    // A route the document describes is one the tests have seen succeed
    // (a route that only redirects: answer as it does).
    const ok = "200" in op.responses ? "200" : Object.keys(op.responses)[0];
    if (count(ok) === 0) failures.push(`${m.toUpperCase()} ${p}: no answer ${ok} was checked`);
  }
}
console.log(`${total} answers checked (${outside} outside the operations)`);
if (total === 0) failures.push("no answers were recorded");
for (const f of failures) console.error(f);
console.log(`${total - answerFailures} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
