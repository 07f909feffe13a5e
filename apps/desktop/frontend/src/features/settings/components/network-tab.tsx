import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useId, useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import { networkQuery } from "../api/queries";
import { configFromForm, formFromConfig, type NetworkForm } from "../lib/logic";
import type { NetworkConfig } from "../lib/types";
import { FieldError, TabHeading } from "./section";

function Field({ label, children, className }: { label: string; children: (id: string) => ReactNode; className?: string }) {
  const id = useId();
  return (
    <div className={className}>
      <label htmlFor={id} className="mb-1 block text-xs text-muted-foreground">
        {label}
      </label>
      {children(id)}
    </div>
  );
}

function Choice({ value, current, onChange, label, children }: { value: string; current: string; onChange: (v: string) => void; label: string; children?: ReactNode }) {
  const id = useId();
  return (
    <div className="rounded-md border p-3">
      <label htmlFor={id} className="flex items-center gap-2 text-sm font-medium">
        <input id={id} type="radio" name="network-mode" value={value} checked={current === value} onChange={() => onChange(value)} className="accent-primary" />
        {label}
      </label>
      {current === value && children ? <div className="mt-3 pl-6">{children}</div> : null}
    </div>
  );
}

function NetworkFormView({ initial }: { initial: NetworkConfig }) {
  const client = useQueryClient();
  const [form, setForm] = useState<NetworkForm>(() => formFromConfig(initial));
  const set = (patch: Partial<NetworkForm>) => setForm((f) => ({ ...f, ...patch }));
  const save = useMutation({
    mutationFn: (cfg: NetworkConfig) => api.Network.SetNetworkConfig(cfg),
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.network }),
  });
  const test = useMutation({ mutationFn: (cfg: NetworkConfig) => api.Network.TestSSHConnection(cfg) as Promise<string> });

  return (
    <div className="flex flex-col gap-3">
      <TabHeading title="Connection" description="Route mail traffic directly, through a SOCKS5 proxy, or through an SSH tunnel." />
      <div role="radiogroup" aria-label="Connection" className="flex flex-col gap-2">
        <Choice value="direct" current={form.mode} onChange={(mode) => set({ mode })} label="Direct connection" />
        <Choice value="socks5" current={form.mode} onChange={(mode) => set({ mode })} label="SOCKS5 proxy">
          <div className="flex gap-2">
            <Field label="Host" className="flex-1">
              {(id) => <Input id={id} className="w-full" value={form.socksHost} onChange={(e) => set({ socksHost: e.target.value })} />}
            </Field>
            <Field label="Port" className="w-24">
              {(id) => <Input id={id} className="w-full" inputMode="numeric" value={form.socksPort} onChange={(e) => set({ socksPort: e.target.value })} />}
            </Field>
          </div>
        </Choice>
        <Choice value="ssh" current={form.mode} onChange={(mode) => set({ mode })} label="SSH tunnel">
          <div className="flex flex-col gap-3">
            <div className="flex gap-2">
              <Field label="Host" className="flex-1">
                {(id) => <Input id={id} className="w-full" placeholder="server.example.com" value={form.sshHost} onChange={(e) => set({ sshHost: e.target.value })} />}
              </Field>
              <Field label="Port" className="w-24">
                {(id) => <Input id={id} className="w-full" inputMode="numeric" value={form.sshPort} onChange={(e) => set({ sshPort: e.target.value })} />}
              </Field>
              <Field label="User" className="w-36">
                {(id) => <Input id={id} className="w-full" value={form.sshUser} onChange={(e) => set({ sshUser: e.target.value })} />}
              </Field>
            </div>
            <p className="text-xs text-muted-foreground">
              Authentication uses your ssh-agent (keys loaded with ssh-add). The host must already be in ~/.ssh/known_hosts.
            </p>
            <div className="flex items-center gap-3">
              <Button disabled={form.sshHost.trim() === "" || test.isPending} onClick={() => test.mutate(configFromForm(form))}>
                {test.isPending ? "Testing..." : "Test connection"}
              </Button>
              {test.isSuccess ? (
                <p role="status" className="text-sm text-positive">
                  {test.data}
                </p>
              ) : null}
            </div>
            <FieldError text={test.isError ? errorMessage(test.error, "Connection failed.") : undefined} />
          </div>
        </Choice>
      </div>
      <div className="flex items-center gap-3">
        <Button variant="default" disabled={save.isPending} onClick={() => save.mutate(configFromForm(form))}>
          Save
        </Button>
        {save.isSuccess ? (
          <p role="status" className="text-sm text-muted-foreground">
            Saved. Applies immediately.
          </p>
        ) : null}
      </div>
      <FieldError text={save.isError ? errorMessage(save.error, "Couldn't save network settings.") : undefined} />
    </div>
  );
}

export function NetworkTab() {
  const config = useQuery(networkQuery);
  if (config.isPending) return <p className="text-sm text-muted-foreground">Loading network settings...</p>;
  if (config.isError) return <FieldError text={errorMessage(config.error, "Couldn't load network settings.")} />;
  return <NetworkFormView initial={config.data} />;
}
