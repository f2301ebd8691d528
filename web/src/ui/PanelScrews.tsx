// The four screw heads of a zorv-panel, 11px in from each corner.
export function PanelScrews() {
  return (
    <>
      <span className="zorv-screw" style={{ top: 11, left: 11 }} aria-hidden />
      <span className="zorv-screw" style={{ top: 11, right: 11 }} aria-hidden />
      <span className="zorv-screw" style={{ bottom: 11, left: 11 }} aria-hidden />
      <span className="zorv-screw" style={{ bottom: 11, right: 11 }} aria-hidden />
    </>
  );
}
