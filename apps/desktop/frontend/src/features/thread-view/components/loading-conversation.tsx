// The conversation's shape while it loads.
export function LoadingConversation() {
  const bar = "rounded bg-muted";
  return (
    <div role="status" aria-label="Loading conversation" className="flex flex-1 flex-col gap-4 p-4">
      <div className={`${bar} h-6 w-2/3`} />
      <div className={`${bar} h-3 w-24`} />
      <div className="flex gap-1">
        {[0, 1, 2].map((k) => (
          <div key={k} className={`${bar} size-8`} />
        ))}
        <div className="mx-1 w-px bg-border" />
        {[0, 1, 2, 3, 4].map((k) => (
          <div key={k} className={`${bar} size-8`} />
        ))}
      </div>
      <div className="flex items-center gap-3">
        <div className={`${bar} size-8 rounded-full`} />
        <div className="flex flex-1 flex-col gap-1.5">
          <div className={`${bar} h-3 w-1/3`} />
          <div className={`${bar} h-3 w-1/2`} />
        </div>
      </div>
      {[90, 100, 95, 80, 60].map((w) => (
        <div key={w} className={`${bar} h-3`} style={{ width: `${w}%` }} />
      ))}
    </div>
  );
}
