// Validates the OpenAPI document in the file named by the first argument
// against the OpenAPI schema of its version; prints the problems and exits 1
// when it does not match, prints the version and exits 0 when it does.
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";

const validator = new Validator();
const result = await validator.validate(JSON.parse(readFileSync(process.argv[2], "utf8")));
if (!result.valid) {
  console.log(JSON.stringify(result.errors, null, 2));
  process.exit(1);
}
console.log(`valid OpenAPI ${validator.version}`);
