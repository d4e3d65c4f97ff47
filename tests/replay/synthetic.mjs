// Small hand-written streams for the replay harness, each aimed at one rule of the compaction
// model or at a place where a terminal's behaviour is easy to get wrong. `ratio`, when given, is a
// test of the compacted size against the recording's.

const E = '\x1b';
const C = '\x1b[';
const ALT = `${C}?1049h${C}20l`; // alternate screen, newline mode known off
const dropsSome = (r) => r < 1;
const keepsAll = (r) => r === 1;

export function syntheticCases() {
  const grid = [[0, 20, 5]];
  const cases = [
    ['main screen only', `hello\r\n${C}1mworld${C}0m${C}?25l`, keepsAll],
    ['enter, draw, leave', `${C}?1049h${C}1;1Hfoo${C}2Jbar${C}?1049lafter`],
    ['position and text overwritten', `${ALT}${C}1;1HXXXX${C}1;1HYYYY`, dropsSome],
    ['bold replaced by a reset', `${ALT}${C}1m${C}0m${C}1;1Hx`, dropsSome],
    ['bold kept by text between', `${ALT}${C}1;1H${C}1mx${C}0my`],
    ['cursor hidden then shown', `${ALT}${C}?25l${C}1;1Habc${C}?25h`, dropsSome],
    ['a mode change between two print runs', `${ALT}${C}1;1Habc${C}?25ldef${C}?25h`],
    ['cursor save between mode changes', `${ALT}${C}?25l${E}7${C}1;1Habc${C}?25h`],
    ['a string cut short by a dropped token', `${ALT}${C}1;1H${E}]0;t${C}?25l\r\nabc${C}1;1Hxyz${C}?25h`],
    ['an erase closing a string in an overwritten drawing', `${ALT}${C}1;1HXY${C}2;3r${C}5;1Habc${E}]0;t${C}0J${C}r${C}5;1H${C}0Jz`],
    ['a DCS cut short by a dropped token', `${ALT}${C}1;1H${E}P1$q${C}?25lq\r\nabc${C}?25h`],
    ['newline mode unknown', `${C}?1049h${C}1;1Habc\r\ndef${C}1;1Hxyz\r\nuvw`, keepsAll],
    ['newline mode known', `${ALT}${C}1;1Habc\r\ndef${C}1;1Hxyz\r\nuvw`, dropsSome],
    ['a character the model does not follow', `${ALT}${C}1;1H\u0101\u00e9${C}1;1Hxy`],
    ['repeat after a print run', `${ALT}${C}2;2Hab${C}3b${C}2;2Hq`],
    ['repeat after an OSC', `${ALT}${C}2;2Hab${E}]0;x\x07${C}3b`],
    ['repeat after an SGR', `${ALT}${C}2;2Hab${C}1m${C}3b${C}0m`],
    ['repeat after a dropped token', `${ALT}${C}2;2Hab${C}?25l${C}3b${C}?25h`],
    ['tab at the pending-wrap column', `${ALT}${C}1;1H${'x'.repeat(20)}\ty${C}1;1Hz`],
    ['erase at the pending-wrap column', `${ALT}${C}1;1H${'x'.repeat(20)}${C}Kz${C}3;1Hq`],
    ['erase left at the pending-wrap column', `${ALT}${C}1;1H${'x'.repeat(20)}${C}1Kz`],
    ['line feed below the region', `${ALT}${C}2;3r${C}5;1Habc\n\ndef${C}1;1Hz`],
    ['line feed at the region bottom', `${ALT}${C}2;3r${C}3;1Habc\n\ndef${C}r${C}1;1Hz`],
    ['47 exit carries the cursor', `${C}?47h${C}3;5Hab${C}?47lX`],
    ['1047 exit carries the cursor', `${C}?1047h${C}3;5Hab${C}?1047lX`],
    ['1049 exit restores the cursor', `ab${C}?1049h${C}3;5Hcd${C}?1049lX`],
    ['save and restore across a scroll-off', `${ALT}${C}5;3H${E}7${C}5;1H\n\n\nq${E}8Z`],
    ['save and restore without a scroll', `${ALT}${C}2;3H${E}7${C}4;1Hq${E}8Z${C}1;1Hw`],
    ['restore without a save', `${ALT}${C}2;3Hab${E}8Z`],
    ['line drawing with SO and SI', `${ALT}${C}1;1H${E})0\x0eqqq\x0fabc${E}(0lqk${E}(B${C}2;1Hx`],
    ['line drawing left on', `${ALT}${E}(0${C}1;1Hqqq${C}1;1Hxx`],
    ['scrollback erased', `a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\n${C}?1049h${C}3J${C}?1049l`],
    ['scrollback erased on the alternate screen', `a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n${ALT}${C}1;1Hx${C}3Jy`],
    ['insert and delete characters', `${ALT}${C}1;1Habcdefghij${C}1;3H${C}3@XY${C}1;2H${C}2P`],
    ['insert and delete lines', `${ALT}${C}1;1Ha\r\nb\r\nc\r\nd${C}2;1H${C}L${C}4;1H${C}2M`],
    ['scroll up and down', `${ALT}${C}1;1Ha\r\nb\r\nc\r\nd${C}2S${C}T`],
    ['erase characters', `${ALT}${C}1;1Habcdef${C}1;2H${C}3X${C}2;1Hq`],
    ['index and reverse index', `${ALT}${C}1;1Ha${E}Mb${C}5;1Hc${E}Dd${E}Ee`],
    ['screen alignment', `${ALT}${C}1;1Hab${E}#8${C}2;2Hq`],
    ['origin mode', `${ALT}${C}2;4r${C}?6h${C}1;1Hab${C}?6l${C}1;1Hc`],
    ['autowrap off', `${ALT}${C}?7l${C}1;1H${'y'.repeat(25)}${C}?7h`],
    ['insert mode', `${ALT}${C}1;1Habc${C}4h${C}1;1HX${C}4l`],
    ['full reset', `${ALT}${C}1;1Habc${E}cdef`],
    ['tab stops changed', `${ALT}${C}1;3H${E}H${C}1;1H\tx${C}3g\ty`],
    ['CJK across a resize', `${ALT}${C}1;1H世界世界世界世界世界世界世界`, undefined, [[0, 20, 5], [40, 7, 5]]],
    ['a resize inside a print run', `${ALT}${C}1;1Habcdefghijklmnopqrst`, undefined, [[0, 20, 5], [20, 10, 4]]],
    ['a resize, then drawing', `${ALT}${C}1;1Habc${C}1;1Hxyz`, undefined, [[0, 20, 5], [14, 12, 4], [17, 30, 6]]],
    ['emoji and combining marks', `${ALT}${C}1;1H😀e\u0301x${C}1;1Hab`],
    ['hyperlinks', `${ALT}${C}1;1H${E}]8;;http://x/\x07link${E}]8;;\x07 plain`],
    ['modify other keys', `${ALT}${C}>4;2m${C}1;1Hx${C}>4m`],
    ['mouse modes', `${ALT}${C}?1000h${C}?1006h${C}1;1Hx${C}?1000l${C}?1002h`],
    // Malformed input: nothing at or after it is dropped.
    ['CAN in a control sequence', `${ALT}${C}1;1HXX${C}1\x18;1HYY${C}1;1HZZ`],
    ['DEL', `${ALT}${C}1;1HXX\x7f${C}1;1HZZ`],
    ['a C1 control in UTF-8', `${ALT}${C}1;1HXX\u0085${C}1;1HZZ`],
    ['an unended OSC', `${ALT}${C}1;1HXX${C}1;1HZZ${E}]0;title`],
    ['33 parameters', `${ALT}${C}1;1HXX${C}${'1;'.repeat(32)}1m${C}1;1HZZ`],
    ['a sub-parameter', `${ALT}${C}1;1HXX${C}4:3m${C}1;1HZZ`],
  ];
  return cases.map(([name, data, ratio, epochs]) => ({ name, data, ratio, epochs: epochs ?? grid }));
}
