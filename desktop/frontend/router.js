// The hash router: "#/peers" shows the screen of route "/peers". A route is {title, icon, load},
// where load() imports the screen's module; its default export has render() and may have
// mount() and unmount(), called as the screen comes and goes.
import { invalidate } from "./framework.js";

let routes = {};
let home = "/";
const current = { path: "/", screen: null };

// The path shown ("/" until the first route is taken) and its screen, once loaded.
export function currentRoute() {
    return current;
}

export function navigate(path) {
    window.location.hash = `#${path}`;
}

function hashPath() {
    const hash = window.location.hash.replace(/^#/, "");
    return hash === "" ? "/" : hash;
}

async function onRouteChange() {
    const path = hashPath();
    if (path === "/") {
        window.location.replace(`#${home}`);
        return;
    }
    if (path === current.path) {
        return;
    }
    if (current.screen && current.screen.unmount) {
        current.screen.unmount();
    }
    current.path = path;
    current.screen = null;
    invalidate();
    const route = routes[path];
    if (!route) {
        return;
    }
    const mod = await route.load();
    if (current.path !== path) {
        return;  // navigated away while the module loaded
    }
    current.screen = mod.default;
    if (current.screen.mount) {
        current.screen.mount();
    }
    invalidate();
}

// Follows the location's hash from now on; "#/" and no hash lead to `homePath`.
export function startRouter(table, homePath) {
    routes = table;
    home = homePath;
    window.addEventListener("hashchange", onRouteChange);
    onRouteChange();
}
