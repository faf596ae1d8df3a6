// The program's native helpers: the key-value store files, the message dialogs and the
// clipboard.
import { invoke } from "./bridge.js";

// A store file of the key-value store, opened once per page life.
class StoreFile {
    constructor(path) {
        this.path = path;
    }
    get(key) {
        return invoke("plugin:store|get", { path: this.path, key });
    }
    set(key, value) {
        return invoke("plugin:store|set", { path: this.path, key, value });
    }
    has(key) {
        return invoke("plugin:store|has", { path: this.path, key });
    }
    delete(key) {
        return invoke("plugin:store|delete", { path: this.path, key });
    }
    save() {
        return invoke("plugin:store|save", { path: this.path });
    }
}

const openStores = new Map();

export function loadStore(path) {
    if (!openStores.has(path)) {
        const opening = invoke("plugin:store|load", { path }).then(() => new StoreFile(path));
        // A failed open may be retried by a later call.
        opening.catch(() => openStores.delete(path));
        openStores.set(path, opening);
    }
    return openStores.get(path);
}

// The native confirmation dialog; resolves true only when the user accepts.
export async function confirmDialog(message) {
    try {
        return (await invoke("plugin:dialog|confirm", { message, title: "Ravelnet Private" })) === true;
    } catch (e) {
        return false;
    }
}

// The native message dialog; does not wait for the user.
export function alertDialog(message) {
    invoke("plugin:dialog|message", { message, title: "Ravelnet Private" }).catch(() => {});
}

// Copies to the clipboard; resolves whether it worked (a failure is not reported).
export async function copyText(text) {
    try {
        await navigator.clipboard.writeText(text);
        return true;
    } catch (e) {
        return false;
    }
}
