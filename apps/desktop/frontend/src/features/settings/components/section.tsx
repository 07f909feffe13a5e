import type { ReactNode } from "react";

// One setting: a heading, its explanation, the control beside them and the
// save failure under it.
export function Section({
  title,
  description,
  control,
  error,
  children,
}: {
  title: string;
  description?: ReactNode;
  control?: ReactNode;
  error?: string;
  children?: ReactNode;
}) {
  return (
    <section className="flex flex-col gap-2 border-b py-4 first:pt-0 last:border-b-0">
      <div className="flex items-start justify-between gap-4">
        <div className="min-w-0">
          <h3 className="text-sm font-medium">{title}</h3>
          {description ? <p className="mt-0.5 text-sm text-muted-foreground">{description}</p> : null}
        </div>
        {control ? <div className="flex shrink-0 items-center gap-2">{control}</div> : null}
      </div>
      {children}
      <FieldError text={error} />
    </section>
  );
}

export function FieldError({ text }: { text: string | undefined }) {
  if (!text) return null;
  return (
    <p role="alert" className="text-sm text-destructive">
      {text}
    </p>
  );
}

export function TabHeading({ title, description }: { title: string; description: string }) {
  return (
    <div className="mb-4">
      <h2 className="text-base font-semibold">{title}</h2>
      <p className="mt-0.5 text-sm text-muted-foreground">{description}</p>
    </div>
  );
}
