// The page's one plug-in host; its hooks are set when the plug-ins part starts.
import { emit, store } from "../store.js";
import { createPluginHost } from "./plugin-host.js";

export const PluginHost = createPluginHost({ store, emit });
