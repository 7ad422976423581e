// The Audit log panel's state, one per page, kept for the life of the page: what is shown and
// filtered, the shown page of rows and the revision it was read at.

export const PAGE_SIZE = 300;

export const state = {
  kind: 'connections',
  text: '',
  session: '',
  protocol: '',
  direction: '',
  action: '',
  category: '',
  limit: PAGE_SIZE,
  rev: -1,
  sig: '',
  rows: [],
  total: 0,
  error: null,
  selected: null,
  open: false,
  timer: null,
  lastFocus: null,
  // The footer's last collector status said detailed logging records.
  detailed: false,
};

// The filter the panel asks for: every audit tab sends the same keys, each filter only where
// its tab has it, and never an offset, so each query reads the newest rows.
export function auditFilter(s = state) {
  const k = s.kind;
  return {
    kind: k,
    text: s.text,
    session: s.session,
    protocol: k === 'connections' ? s.protocol : '',
    direction: k === 'connections' ? s.direction : '',
    action: k === 'files' || k === 'security' ? s.action : '',
    category: k === 'security' ? s.category : '',
    limit: s.limit,
  };
}
