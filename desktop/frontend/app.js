// The root component: the sidebar (brand, status light, navigation, start and stop), the header,
// the error banner, the screen of the current route and the start-up overlay.
import { config, node } from "./app-stores.js";
import { h, icon } from "./framework.js";
import { NAV_ICONS } from "./icons-nav.js";
import { STATE_ICONS } from "./icons-state.js";
import { currentRoute, navigate } from "./router.js";
// The modals' focus trap (the start overlay is one).
import "./ui.js";

// The screens are loaded on first visit; none of them imports this module.
export const ROUTES = {
    "/status": { title: "Status", icon: NAV_ICONS.status, load: () => import("./status.js") },
    "/peers": { title: "Peers", icon: NAV_ICONS.peers, load: () => import("./peers.js") },
    "/routes": { title: "Routes", icon: NAV_ICONS.routes, load: () => import("./routes.js") },
    "/messages": {
        title: "Messages",
        icon: NAV_ICONS.messages,
        load: () => import("./messages.js"),
    },
    "/topics": { title: "Topics", icon: NAV_ICONS.topics, load: () => import("./topics.js") },
    "/settings": {
        title: "Settings",
        icon: NAV_ICONS.settings,
        load: () => import("./settings.js"),
    },
};

export const HOME = "/status";

function StatusLight() {
    const colour =
        { ready: "light-green", starting: "light-yellow pulse", error: "light-red" }[node.phase] ||
        "light-grey";
    return h("span", { class: `status-light ${colour}`, title: node.phase });
}

function SidebarFoot() {
    const running = !!(node.status && node.status.running) && node.phase !== "starting";
    if (node.info || running) {
        return h(
            "div",
            { class: "sidebar-foot" },
            node.info && h("div", { class: "caption" }, "Overlay subnet"),
            node.info && h("div", { class: "mono subnet" }, node.info.nodeSubnet),
            h(
                "button",
                {
                    class: "btn btn-outline",
                    disabled: node.stopping,
                    onclick: () => node.stop().catch(() => {}),
                },
                icon(STATE_ICONS.power),
                "Stop daemon",
            ),
        );
    }
    if (node.phase === "idle" || node.phase === "error") {
        return h(
            "div",
            { class: "sidebar-foot" },
            h(
                "button",
                {
                    class: "btn btn-primary",
                    // A failure is already recorded in store "node".
                    onclick: () => node.start(config.config).catch(() => {}),
                },
                icon(STATE_ICONS.power),
                "Start daemon",
            ),
        );
    }
    return null;
}

function ErrorBanner() {
    if (node.stopError) {
        return h(
            "div",
            { class: "banner banner-error", role: "alert" },
            icon(STATE_ICONS.alert),
            h("span", { class: "banner-text" }, `Daemon still running — ${node.stopError}`),
        );
    }
    if (node.notice && node.phase === "ready") {
        return h(
            "div",
            { class: "banner banner-info", role: "status" },
            icon(STATE_ICONS.power),
            h("span", { class: "banner-text" }, node.notice),
        );
    }
    if (node.phase !== "error" || !node.error) {
        return null;
    }
    return h(
        "div",
        { class: "banner banner-error", role: "alert" },
        icon(STATE_ICONS.alert),
        h("span", { class: "banner-text" }, `Daemon failed to start — ${node.error}`),
        /network/i.test(node.error) &&
            h(
                "button",
                { class: "btn btn-small", onclick: () => navigate("/settings") },
                "Go to Settings",
            ),
    );
}

function StartupOverlay() {
    return h(
        "div",
        { class: "overlay startup-overlay" },
        h(
            "div",
            { class: "overlay-panel", role: "dialog", "aria-modal": "true" },
            icon(STATE_ICONS.spinner, "spin large"),
            h("h2", null, "Starting Ravelnet daemon…"),
            h(
                "p",
                { class: "muted" },
                "Authenticate in the polkit dialog to allow the daemon to create the TUN interface.",
            ),
            h(
                "button",
                {
                    class: "btn",
                    disabled: node.cancelling,
                    // Stops what the start began (the elevator's prompt or the daemon).
                    onclick: () => node.cancelStart().catch(() => {}),
                },
                node.cancelling ? "Cancelling…" : "Cancel",
            ),
        ),
    );
}

export function App() {
    const router = currentRoute();
    const route = ROUTES[router.path];
    return h(
        "div",
        { class: "app" },
        h(
            "aside",
            { class: "sidebar" },
            h(
                "div",
                { class: "brand" },
                h("span", { class: "brand-name" }, "Ravelnet"),
                " ",
                h("span", { class: "accent" }, "Private"),
                StatusLight(),
            ),
            h(
                "nav",
                { class: "nav" },
                Object.entries(ROUTES).map(([path, r]) =>
                    h(
                        "a",
                        {
                            key: path,
                            href: `#${path}`,
                            class: path === router.path ? "nav-item active" : "nav-item",
                        },
                        icon(r.icon),
                        r.title,
                    ),
                ),
            ),
            SidebarFoot(),
        ),
        h(
            "main",
            { class: "content" },
            h("header", { class: "header" }, h("h1", null, route ? route.title : "Ravelnet Private")),
            ErrorBanner(),
            h("section", { class: "screen" }, router.screen ? router.screen.render() : null),
        ),
        node.phase === "starting" && StartupOverlay(),
    );
}
