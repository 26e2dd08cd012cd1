// Validates every document of a Kubernetes YAML file against the API's own
// schema (the OpenAPI definitions kubernetes-models is generated from):
// unknown fields, wrong types and missing required fields are errors.
"use strict";
const fs = require("fs");
const YAML = require("yaml");

const file = process.argv[2];
const documents = YAML.parseAllDocuments(fs.readFileSync(file, "utf8"));
let failures = 0;
for (const document of documents) {
  if (document.errors.length > 0) throw new Error(`${file}: ${document.errors.join("; ")}`);
  const object = document.toJS();
  const models = require(`kubernetes-models/${object.apiVersion}`);
  const Model = models[object.kind];
  if (Model === undefined) throw new Error(`${file}: no ${object.apiVersion} ${object.kind} in the schema`);
  try {
    new Model(object).validate();
    console.log(`valid: ${object.apiVersion} ${object.kind} ${object.metadata.name}`);
  } catch (error) {
    failures += 1;
    console.log(`invalid: ${object.apiVersion} ${object.kind} ${object.metadata?.name}: ${error.message}`);
  }
}
if (documents.length === 0) throw new Error(`${file}: no documents`);
process.exit(failures === 0 ? 0 : 1);
