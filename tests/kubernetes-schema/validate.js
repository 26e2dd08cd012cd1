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

// What the schema cannot say, since any path is valid there: the database
// container is ready on /ready and alive on /live, with a startup probe for
// its start-up; vellorin sees the same data directory, read-only, where its
// VELLORIN_DATADIR says.
const statefulSet = documents.map((document) => document.toJS()).find((object) => object.kind === "StatefulSet");
if (statefulSet !== undefined) {
  const containers = statefulSet.spec.template.spec.containers;
  const database = containers.find((container) => container.name !== "vellorin");
  const vellorin = containers.find((container) => container.name === "vellorin");
  const expect = (holds, what) => {
    if (!holds) {
      failures += 1;
      console.log(`wrong: ${what}`);
    }
  };
  expect(database.readinessProbe?.httpGet?.path === "/ready", "the readiness probe asks /ready");
  expect(database.livenessProbe?.httpGet?.path === "/live", "the liveness probe asks /live");
  expect(database.startupProbe?.httpGet?.path === "/live", "the startup probe asks /live");
  const dataDir = vellorin.env.find((variable) => variable.name === "VELLORIN_DATADIR")?.value;
  const databaseMount = database.volumeMounts.find((mount) => mount.mountPath === dataDir);
  const vellorinMount = vellorin.volumeMounts.find((mount) => mount.mountPath === dataDir);
  expect(dataDir !== undefined && databaseMount !== undefined, "VELLORIN_DATADIR is the database's mount");
  expect(vellorinMount?.name === databaseMount?.name && vellorinMount?.readOnly === true,
         "vellorin mounts the same volume there, read-only");
  if (failures === 0) console.log("probes and the data directory as vellorin needs them");
}
process.exit(failures === 0 ? 0 : 1);
