// Skill bundles: the page syncs them into the native cache and runs their scripts there. Every
// call is tied to the account it started for; an answer that arrives after a switch of account
// is dropped.
import { invokeCommand } from "../shared/invoke.js";
import { hasInvoke } from "../shared/shell.js";

const PROTOCOL_VERSION = 1;
const CHUNK_BYTES = 8192;

function signedInAccount() {
  const identity = window.__ovraAccountIdentity;
  const userId = identity && typeof identity.resolve === "function" ? identity.resolve().userId : null;
  return typeof userId === "string" && userId !== "" ? userId : null;
}

function bytesOf(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return Uint8Array.from(value || []);
}

// Chunked so one conversion never spreads a large file over the argument list at once.
function base64Of(value) {
  const bytes = bytesOf(value);
  const pieces = [];
  for (let at = 0; at < bytes.length; at += CHUNK_BYTES) {
    pieces.push(String.fromCharCode.apply(null, bytes.subarray(at, at + CHUNK_BYTES)));
  }
  return btoa(pieces.join(""));
}

async function forAccount(command, args) {
  const userId = signedInAccount();
  if (!userId) throw new Error("Skill execution requires a signed-in account");
  const answer = await invokeCommand(command, { ...args, userId });
  if (signedInAccount() !== userId) throw new Error("Account changed");
  return answer;
}

if (window === window.top && hasInvoke()) {
  window.OvraSkillRuntime = {
    protocolVersion: PROTOCOL_VERSION,
    async syncBundle(bundle) {
      const { files, ...rest } = bundle || {};
      return forAccount("skill_sync_bundle", {
        ...rest,
        files: (Array.isArray(files) ? files : []).map((file) => ({
          path: file.path,
          data: base64Of(file.bytes !== undefined ? file.bytes : file.data),
        })),
      });
    },
    async executeScript(request) {
      return forAccount("skill_execute_script", { request });
    },
    async retain(input) {
      return forAccount("skill_cache_retain", { ...(input || {}) });
    },
  };
}
