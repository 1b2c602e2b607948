// Validates docs/openapi.json against the OpenAPI 3.1 schema with
// @seriousme/openapi-schema-validator, and shows on a broken copy that the
// validator does catch a fault.
//
//   node tests/openapi/validate_document.mjs NODE_MODULES docs/openapi.json
import { readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, docPath] = process.argv.slice(2);
if (!modules || !docPath) {
  console.error("usage: validate_document.mjs NODE_MODULES openapi.json");
  process.exit(2);
}
const entry = path.resolve(modules, "@seriousme/openapi-schema-validator/index.js");
const { Validator } = await import(pathToFileURL(entry).href);

const doc = JSON.parse(readFileSync(docPath, "utf8"));
let failed = 0;
async function expect(what, value, valid) {
  const v = new Validator();
  const res = await v.validate(value);
  const ok = res.valid === valid && (!valid || v.version === "3.1");
  console.log(`${ok ? "ok" : "FAILED"}: ${what}: valid=${res.valid} version=${v.version}`);
  if (!ok) {
    failed++;
    console.error(JSON.stringify(res.errors, null, 2));
  }
}

await expect("the document", structuredClone(doc), true);
// Faults the validator must catch: an answer without its description, a
// parameter in a place OpenAPI does not have.
const noDescription = structuredClone(doc);
delete noDescription.paths["/v1/embed"].post.responses["200"].description;
await expect("an answer without a description", noDescription, false);
const badParameter = structuredClone(doc);
badParameter.paths["/v1/diarize"].post.parameters[0].in = "body";
await expect("a parameter in the body", badParameter, false);
console.log(`${3 - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
