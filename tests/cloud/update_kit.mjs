// What the update suite and its benchmark share: an installed copy of the program in a folder of
// their own, and a package of a staged folder packed and signed as the maker would.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

export const PROGRAMS = ["tovik-markets", "tovik", "tovik-extract", "mt5d"];

// The build's programs and the bridge, and release.json, as an installer leaves them.
export function installedCopy(build, parent) {
  const folder = path.join(parent, "Tovik Markets");
  mkdirSync(folder, { recursive: true });
  for (const f of PROGRAMS) cpSync(path.join(build, f), path.join(folder, f), { recursive: true });
  writeFileSync(path.join(folder, "release.json"), JSON.stringify({ version: "0.3.0", platform: "linux-x86_64" }));
  return folder;
}

// Packs `stage` into `stage`.tar.gz and signs it with the secret key file; the manifest entry's
// fields but its address.
export function packAndSign(stage, secretKey) {
  const file = `${stage}.tar.gz`;
  execFileSync("tar", ["-cf", file, "--use-compress-program=gzip -1", "-C", stage, "."]);
  execFileSync("minisign", ["-S", "-s", secretKey, "-m", file, "-x", `${file}.sig`], { stdio: "ignore" });
  const bytes = readFileSync(file);
  return { file, signature: readFileSync(`${file}.sig`).toString("base64"), size: bytes.length, sha256: createHash("sha256").update(bytes).digest("hex") };
}
