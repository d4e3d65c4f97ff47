// @vitest-environment jsdom
// The project sidebar's collapse rules, played as sequences of window events.
import { describe, expect, it } from 'vitest';
import {
  initialSidebar, isWindowChromePress, sidebarClick, sidebarReduce, type SidebarEvent, type SidebarState,
} from '../../../web/src/prefs/sidebar-collapse.ts';

const width = (w: number): SidebarEvent => ({ type: 'width', width: w });
const click = (over: Partial<{ insideSidebar: boolean; onProjectRow: boolean; onTitleAction: boolean; renameOrMenu: boolean }> = {}): SidebarEvent => ({
  type: 'click',
  click: { insideSidebar: false, onProjectRow: false, onTitleAction: false, renameOrMenu: false, ...over },
});
const input: SidebarEvent = { type: 'user-input' };

function play(autoCollapse: boolean, startWidth: number, events: SidebarEvent[]): SidebarState {
  return events.reduce(sidebarReduce, initialSidebar({ autoCollapse }, startWidth));
}

describe('sidebar collapse', () => {
  it.each<[string, boolean, number, SidebarEvent[], boolean]>([
    ['wide with the setting off starts open', false, 1200, [], true],
    ['wide with the setting on starts closed', true, 1200, [], false],
    ['narrowed to 800 px closes the open sidebar', false, 1200, [width(800)], false],
    ['900 px is narrow', false, 1200, [width(900)], false],
    ['901 px is not', false, 1200, [width(901)], true],
    ['widened again without input reopens it', false, 1200, [width(800), width(1200)], true],
    ['a click while narrow keeps it closed after widening', false, 1200, [width(800), input, width(1200)], false],
    ['a narrow start reopens when widened', false, 700, [width(1000)], true],
    ['input while wide forgets nothing', false, 1200, [input, width(800), width(1200)], true],
    ['narrowing a closed sidebar never reopens it', false, 1200, [{ type: 'set-open', open: false }, width(800), width(1200)], false],
    ['the setting turned on while narrow keeps it closed after widening', false, 1200,
      [width(800), { type: 'setting', autoCollapse: true }, width(1200)], false],
    ['opened again while narrow stays open after widening', false, 1200, [width(800), input, { type: 'set-open', open: true }, width(1200)], true],
    ['turning the setting off reopens it', true, 1200, [{ type: 'setting', autoCollapse: false }], true],
    ['turning the setting on leaves it open', false, 1200, [{ type: 'setting', autoCollapse: true }], true],
    ['a synced setting on closes it', false, 1200, [{ type: 'synced-setting', autoCollapse: true }], false],
    ['a synced setting off opens it', true, 1200, [{ type: 'synced-setting', autoCollapse: false }], true],
  ])('%s', (_name, autoCollapse, start, events, open) => {
    expect(play(autoCollapse, start, events).open).toBe(open);
  });

  const openState = (autoCollapse: boolean, narrow: boolean): SidebarState => ({ open: true, narrow, autoCollapse, closedByNarrowing: false });
  it.each<[string, SidebarState, SidebarEvent, boolean]>([
    ['a click outside closes it under auto-collapse', openState(true, false), click(), false],
    ['a click on a project row closes it', openState(true, false), click({ insideSidebar: true, onProjectRow: true }), false],
    ['a click elsewhere in the sidebar keeps it', openState(true, false), click({ insideSidebar: true }), true],
    ['a title-bar action keeps it', openState(true, false), click({ onTitleAction: true }), true],
    ['a rename dialog or project menu keeps it', openState(true, false), click({ renameOrMenu: true }), true],
    ['a narrow window is auto-collapse too', openState(false, true), click(), false],
    ['without auto-collapse a click keeps it', openState(false, false), click(), true],
    ['typing into a terminal closes it under auto-collapse', openState(true, false), { type: 'terminal-typing' }, false],
    ['typing keeps it without auto-collapse', openState(false, false), { type: 'terminal-typing' }, true],
  ])('%s', (_name, state, event, open) => {
    expect(sidebarReduce(state, event).open).toBe(open);
  });
});

describe('presses on the page', () => {
  document.body.innerHTML = `
    <header class="titlebar"><span id="title">Pellora</span><div class="titlebar-actions"><button id="action">+</button></div>
      <div class="window-controls"><button class="window-control is-close" id="close"></button></div></header>
    <div class="resume-screen"><p id="resume-text">Resuming</p><a id="resume-link" href="#">Details</a></div>
    <aside class="sidebar"><div class="project-item" id="row"><span id="row-name">site</span></div><div id="footer"></div></aside>
    <main id="terminal"></main><div class="rename-modal"><input id="rename"></div>`;
  const at = (id: string) => document.getElementById(id);

  it.each([
    ['title', true], ['close', true], ['action', false], ['resume-text', true], ['resume-link', false],
    ['terminal', false], ['row', false],
  ])('a press on #%s is on the window chrome: %s', (id, chrome) => {
    expect(isWindowChromePress(at(id))).toBe(chrome);
  });

  it.each([
    ['row-name', { insideSidebar: true, onProjectRow: true, onTitleAction: false, renameOrMenu: false }],
    ['footer', { insideSidebar: true, onProjectRow: false, onTitleAction: false, renameOrMenu: false }],
    ['action', { insideSidebar: false, onProjectRow: false, onTitleAction: true, renameOrMenu: false }],
    ['rename', { insideSidebar: false, onProjectRow: false, onTitleAction: false, renameOrMenu: true }],
  ])('a click on #%s reads as %j', (id, expected) => {
    expect(sidebarClick(at(id), { renameOpen: false, menuOpen: false })).toEqual(expected);
  });

  it('an open project menu is involved in any click', () => {
    expect(sidebarClick(at('terminal'), { renameOpen: false, menuOpen: true }).renameOrMenu).toBe(true);
  });
});
