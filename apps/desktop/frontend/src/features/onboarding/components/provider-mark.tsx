// Small marks that tell the providers apart at a glance: each provider's
// colour with its initial, drawn here rather than taken from the providers.
import { Mail } from "lucide-react";

export type ProviderMarkId = "google" | "icloud" | "outlook" | "yahoo" | "fastmail" | "imap";

const marks: Record<Exclude<ProviderMarkId, "imap">, { fill: string; letter: string }> = {
  google: { fill: "#4285f4", letter: "G" },
  icloud: { fill: "#3693f3", letter: "i" },
  outlook: { fill: "#0a64c4", letter: "O" },
  yahoo: { fill: "#6001d2", letter: "Y" },
  fastmail: { fill: "#0067b9", letter: "F" },
};

export function ProviderMark({ id, className = "size-5" }: { id: ProviderMarkId; className?: string }) {
  if (id === "imap") return <Mail className={className} aria-hidden />;
  const m = marks[id];
  return (
    <svg viewBox="0 0 20 20" className={className} aria-hidden>
      <rect width="20" height="20" rx="5" fill={m.fill} />
      <text
        x="10"
        y="14.5"
        textAnchor="middle"
        fontSize="12"
        fontWeight="700"
        fontFamily="Inter Variable, sans-serif"
        fill="#fff"
      >
        {m.letter}
      </text>
    </svg>
  );
}
