// Reactive stores.
import { invalidate } from "./framework.js";

// A store: a plain object whose property assignments re-render the page. Values are replaced,
// not mutated in place (an in-place change would go unnoticed).
export function defineStore(initial) {
    return new Proxy(initial, {
        set(target, key, value) {
            target[key] = value;
            invalidate();
            return true;
        },
    });
}
