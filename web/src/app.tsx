// The page's top component.
export function App() {
  return <div className="app-shell" />;
}
