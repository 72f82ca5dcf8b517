// The CRM panel's connection part: pairing in the browser while not connected, the connection and
// its disconnect once connected.
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import type { CrmConnection } from '@/services/crmService';
import type { CrmConnectionState } from './useCrmConnection';

export function CrmPairingSection({ crm }: { crm: CrmConnectionState }) {
  const { address, busy, pairing } = crm;
  return (
    <div className="space-y-2">
      <label className="block text-sm font-medium" htmlFor="talvoric-address">
        Talvoric address
      </label>
      <Input
        id="talvoric-address"
        value={address}
        disabled={busy || pairing !== null}
        onChange={(e) => crm.changeAddress(e.target.value)}
      />
      <Button onClick={() => void crm.connect()} disabled={busy || pairing !== null}>
        Connect in browser
      </Button>
      {pairing && (
        <div className="space-y-1">
          <p className="text-sm">In the browser, confirm the workspace and compare this code:</p>
          <p className="font-mono text-3xl tracking-widest" data-testid="pairing-code">
            {pairing.userCode}
          </p>
          <Button variant="outline" onClick={() => void crm.openPage(pairing.verificationUrl)}>
            Reopen connection page
          </Button>
        </div>
      )}
      <p className="text-xs text-muted-foreground">
        Your CRM administrator must enable Quorvantelix. Connecting does not upload your library. Credentials stay in
        memory; reconnect after restarting the app.
      </p>
    </div>
  );
}

export function CrmConnectionInfo({
  connection,
  busy,
  onDisconnect,
}: {
  connection: CrmConnection;
  busy: boolean;
  onDisconnect: () => void;
}) {
  return (
    <div className="space-y-1 text-sm">
      <p>{connection.baseUrl}</p>
      <p>{'Workspace ' + connection.workspaceId + ' · Account ' + connection.userId}</p>
      <Button variant="outline" size="sm" onClick={onDisconnect} disabled={busy}>
        Disconnect
      </Button>
    </div>
  );
}
