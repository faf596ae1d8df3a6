// Icons of the navigation list (24x24 line drawings).
const svg = (body) => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

export const NAV_ICONS = {
    // a pulse line
    status: svg('<polyline points="3 12 7 12 10 5 14 19 17 12 21 12"/>'),
    // two people
    peers: svg(
        '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6"/>' +
            '<circle cx="17" cy="9" r="2.5"/><path d="M16.5 14.2c2.8.3 5 2.3 5 5.3"/>',
    ),
    // a branching path
    routes: svg(
        '<circle cx="6" cy="5" r="2"/><circle cx="6" cy="19" r="2"/><circle cx="18" cy="8" r="2"/>' +
            '<path d="M6 7v10"/><path d="M18 10c0 4-6 3-11.3 7.4"/>',
    ),
    // a speech bubble
    messages: svg('<path d="M4 5h16v11H9l-5 4z"/>'),
    // a hash sign
    topics: svg('<path d="M9 3 7 21"/><path d="M17 3l-2 18"/><path d="M4 9h17"/><path d="M3 15h17"/>'),
    // a cog
    settings: svg(
        '<circle cx="12" cy="12" r="3"/>' +
            '<path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>',
    ),
};
