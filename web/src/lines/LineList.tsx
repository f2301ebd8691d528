// Placeholder until the line list lands.
export function LineList() {
  return <section data-testid="line-list" />;
}
