// The page's entry: mounts the root component, follows the location's hash, then loads the saved
// settings and the daemon's state.
import { App, HOME, ROUTES } from "./app.js";
import { config, node } from "./app-stores.js";
import { errorText } from "./bridge.js";
import { mountRoot } from "./framework.js";
import { startRouter } from "./router.js";

async function start() {
    mountRoot(document.getElementById("app"), App);
    startRouter(ROUTES, HOME);
    window.addEventListener("pagehide", () => node.dispose());
    try {
        await config.load();
    } catch (e) {
        console.error("cannot read the saved settings", e);
    }
    try {
        await node.bootstrap();
    } catch (e) {
        node.error = errorText(e);
    }
}

start();
