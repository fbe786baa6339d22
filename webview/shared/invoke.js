import { ipcObject, pageApiObject } from "./shell.js";

// Calls an IPC command. The arguments go through unchanged (none when none are given) and the
// command's error comes back unchanged as the rejection.
export function invokeCommand(command, args) {
  const ipc = ipcObject();
  if (ipc && typeof ipc.invoke === "function") {
    return args === undefined ? ipc.invoke(command) : ipc.invoke(command, args);
  }
  const api = pageApiObject();
  if (api && api.core && typeof api.core.invoke === "function") {
    return args === undefined ? api.core.invoke(command) : api.core.invoke(command, args);
  }
  return Promise.reject(new Error("Ovra desktop invoke interface is not available"));
}
