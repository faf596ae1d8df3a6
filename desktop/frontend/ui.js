// Ready-made components: a modal dialog and a tab bar.
import { h, icon } from "./framework.js";
import { ACTION_ICONS } from "./icons-action.js";

let closeTopDialog = null;
document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && closeTopDialog) {
        closeTopDialog();
    }
});

// A modal holds the focus: Tab and Shift+Tab cycle within it, focus that lands outside it
// (a click, a script) is brought back, and when it goes the focus returns to the control that
// had it before it came. The modal on top is the in-page dialog, else the start overlay.
const FOCUSABLE =
    "a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), " +
    'select:not([disabled]), [tabindex]:not([tabindex="-1"])';
let trapped = null;
let opener = null;

function topModal() {
    const dialogs = document.querySelectorAll(".dialog");
    if (dialogs.length > 0) {
        return dialogs[dialogs.length - 1];
    }
    return document.querySelector(".startup-overlay .overlay-panel");
}

function focusables(modal) {
    return Array.from(modal.querySelectorAll(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

function focusInto(modal) {
    const list = focusables(modal);
    (list[0] || modal).focus();
}

function trackModal() {
    const modal = topModal();
    if (modal === trapped) {
        return;
    }
    if (modal) {
        if (!trapped) {
            const active = document.activeElement;
            opener = active && active !== document.body && !modal.contains(active) ? active : null;
        }
        trapped = modal;
        if (!modal.hasAttribute("tabindex")) {
            modal.setAttribute("tabindex", "-1");
        }
        if (!modal.contains(document.activeElement)) {
            focusInto(modal);
        }
        return;
    }
    trapped = null;
    const back = opener;
    opener = null;
    if (back && back.isConnected) {
        back.focus();
    }
}

new MutationObserver(trackModal).observe(document.documentElement, { childList: true, subtree: true });

document.addEventListener(
    "keydown",
    (e) => {
        if (e.key !== "Tab" || !trapped) {
            return;
        }
        const list = focusables(trapped);
        const active = document.activeElement;
        if (list.length === 0) {
            e.preventDefault();
            trapped.focus();
            return;
        }
        const first = list[0];
        const last = list[list.length - 1];
        if (!trapped.contains(active) || active === trapped) {
            e.preventDefault();
            (e.shiftKey ? last : first).focus();
        } else if (e.shiftKey && active === first) {
            e.preventDefault();
            last.focus();
        } else if (!e.shiftKey && active === last) {
            e.preventDefault();
            first.focus();
        }
    },
    true,
);

document.addEventListener("focusin", (e) => {
    if (trapped && trapped.isConnected && !trapped.contains(e.target)) {
        focusInto(trapped);
    }
});

// Once a dialog is on the page, its first field (else its first button past the close button)
// takes the focus, so that typing right after opening goes into it. A dialog element is
// focused once: a re-render keeps the element and leaves the focus where the user put it.
function focusNewDialogs() {
    for (const el of document.querySelectorAll(".dialog:not([data-focused])")) {
        el.setAttribute("data-focused", "");
        const first =
            el.querySelector(".dialog-body :is(input, textarea, select):not([disabled])") ||
            el.querySelector(".dialog-body button:not([disabled])");
        if (first) {
            first.focus();
        }
    }
}

// Dialog({open, title, onClose, children}): nothing while closed. The backdrop, the close
// button and Escape all call onClose.
export function Dialog({ open, title, onClose, children }) {
    if (!open) {
        if (closeTopDialog === onClose) {
            closeTopDialog = null;
        }
        return null;
    }
    closeTopDialog = onClose;
    // After the render that puts the dialog on the page.
    setTimeout(focusNewDialogs, 0);
    return h(
        "div",
        {
            class: "overlay dialog-backdrop",
            onclick: (e) => {
                if (e.target === e.currentTarget) {
                    onClose();
                }
            },
        },
        h(
            "div",
            { class: "dialog", role: "dialog", "aria-modal": "true" },
            h(
                "div",
                { class: "dialog-head" },
                h("h2", null, title),
                h(
                    "button",
                    { class: "btn-icon", title: "Close", onclick: () => onClose() },
                    icon(ACTION_ICONS.close),
                ),
            ),
            h("div", { class: "dialog-body" }, children),
        ),
    );
}

// Tabs({tabs: [{id, label, count}], active, onSelect}).
export function Tabs({ tabs, active, onSelect }) {
    return h(
        "div",
        { class: "tabs", role: "tablist" },
        tabs.map((t) =>
            h(
                "button",
                {
                    key: t.id,
                    role: "tab",
                    class: t.id === active ? "tab active" : "tab",
                    "aria-selected": t.id === active ? "true" : "false",
                    onclick: () => onSelect(t.id),
                },
                t.label,
                t.count !== undefined && h("span", { class: "tab-count" }, String(t.count)),
            ),
        ),
    );
}
