// The phone envelope: AES-256-GCM under the pairing key, sealed and opened in the page, so the
// host and the relay carry only {iv, c}. Texts are URL-safe base64 without padding.

const subtle = () => globalThis.crypto.subtle;

export function b64url(bytes) {
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function unb64url(text) {
  let s = String(text).replace(/-/g, "+").replace(/_/g, "/");
  while (s.length % 4) s += "=";
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function randomText(n) {
  return b64url(globalThis.crypto.getRandomValues(new Uint8Array(n)));
}

// Imported afresh on every call and never extractable.
function importKey(key) {
  return subtle().importKey("raw", unb64url(key), { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
}

export async function seal(key, payload) {
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const data = new TextEncoder().encode(JSON.stringify(payload));
  const c = await subtle().encrypt({ name: "AES-GCM", iv, tagLength: 128 }, await importKey(key), data);
  return { iv: b64url(iv), c: b64url(new Uint8Array(c)) };
}

// The payload; throws when the envelope does not open with this key.
export async function open(key, env) {
  if (!env || typeof env.iv !== "string" || typeof env.c !== "string") throw new Error("not an envelope");
  const plain = await subtle().decrypt({ name: "AES-GCM", iv: unb64url(env.iv), tagLength: 128 }, await importKey(key), unb64url(env.c));
  return JSON.parse(new TextDecoder().decode(plain));
}
