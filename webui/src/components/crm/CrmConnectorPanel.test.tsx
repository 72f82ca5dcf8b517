import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CrmConnectorPanel, reportOf, segmentStart } from '@/components/crm/CrmConnectorPanel';
import { flush, installFakeCore } from '@/test/fakeCore';

const BASE = 'https://crm.test:8443';
const CONNECTION = { baseUrl: BASE, workspaceId: 'ws-7', userId: 'u-3', expiresAt: '2030-01-01T00:00:00Z' };
const DESTINATION = { baseUrl: BASE, workspaceId: 'ws-7', userId: 'u-3', sourceId: 'src-1' };

function packet(extra: Record<string, unknown> = {}) {
  return { version: 1, localMeetingId: 'meeting-1', revision: 1, title: 'Weekly sync', summary: 'We agreed.', segments: [], aiConsent: false, ...extra };
}

// A connector as the core answers it: pairing, status, review, publication and queue.
function fakeConnector(verificationUrl = `${BASE}/pair?code=K7Q2`) {
  const core = installFakeCore();
  let connected = false;
  let queue: Record<string, unknown>[] = [];
  core.on('crm_connector_status', () => ({ connected, sourceId: 'src-1', connection: connected ? CONNECTION : null }));
  core.on('crm_connector_list_queue', () => queue);
  core.on('crm_connector_start_pairing', () => ({
    pairingId: 'p-1',
    userCode: 'K7Q2-XW9M',
    verificationUrl,
    expiresAt: new Date(Date.now() + 600_000).toISOString(),
  }));
  core.on('open_external_url', () => null);
  core.on('crm_connector_poll_pairing', () => {
    connected = true;
    return { status: 'authorized', connection: CONNECTION };
  });
  core.on('crm_connector_prepare_review', (args) => ({
    reviewId: 'r-1',
    destination: DESTINATION,
    packet: packet(args.includeTranscript ? { segments: [{ id: 's1', startMs: 125_400, endMs: 130_000, text: 'Hello all' }] } : {}),
    warnings: [],
    expiresAt: '2030-01-01T00:00:00Z',
  }));
  core.on('crm_connector_publish', (args) => {
    const item = { id: 'q-1', status: args.sendNow ? 'sent' : 'queued', deliveryState: args.sendNow ? 'confirmed' : 'not_sent', destination: DESTINATION, packet: packet(), remoteMeetingId: args.sendNow ? 'rm/1' : null };
    queue = [{ ...item, title: 'Weekly sync' }];
    return item;
  });
  core.on('crm_connector_get_queue_item', () => ({ ...queue[0], packet: packet() }));
  core.on('crm_connector_retry', () => ({ id: 'q-1', status: 'sent', deliveryState: 'confirmed', destination: DESTINATION, packet: packet() }));
  core.on('crm_connector_remove_local_copy', () => {
    queue = [];
    return { removed: true, crmCopyUnaffected: true };
  });
  return { core, connect: () => (connected = true) };
}

async function mount(meetingId?: string) {
  render(<CrmConnectorPanel meetingId={meetingId} />);
  await act(() => flush(20));
}

const click = async (name: string) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await act(() => flush(20));
};
const tick = (name: string) => fireEvent.click(screen.getByLabelText(name));

describe('CRM connector panel', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] }));
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('pairs through the browser and polls until authorised', async () => {
    const { core } = fakeConnector();
    await mount();
    expect(screen.getByText('Connect Talvoric')).toBeTruthy();
    expect(screen.getByText('Local only')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Talvoric address'), { target: { value: BASE } });
    await click('Connect in browser');
    expect(core.callsOf('crm_connector_start_pairing')).toEqual([{ baseUrl: BASE, deviceName: 'Quorvan Telix desktop' }]);
    expect(core.callsOf('open_external_url')).toEqual([{ url: `${BASE}/pair?code=K7Q2` }]);
    expect(screen.getByTestId('pairing-code').textContent).toBe('K7Q2-XW9M');

    await act(() => vi.advanceTimersByTimeAsync(4999));
    expect(core.callsOf('crm_connector_poll_pairing')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    await act(() => flush(20));
    expect(core.callsOf('crm_connector_poll_pairing')).toEqual([{ pairingId: 'p-1' }]);
    expect(screen.getByRole('status').textContent).toBe('Connected. No meeting has been uploaded.');
    expect(screen.getByText('Connected · private publications')).toBeTruthy();
    expect(screen.getByText('Workspace ws-7 · Account u-3')).toBeTruthy();
  });

  it('neither opens nor keeps a verification page on another host', async () => {
    const { core } = fakeConnector('https://evil.test:8443/pair');
    await mount();
    fireEvent.change(screen.getByLabelText('Talvoric address'), { target: { value: BASE } });
    await click('Connect in browser');
    expect(core.callsOf('open_external_url')).toHaveLength(0);
    expect(screen.queryByTestId('pairing-code')).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe(
      'This operation could not be completed. Check the connection and retry. Nothing is sent without your review.',
    );
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(core.callsOf('crm_connector_poll_pairing')).toHaveLength(0);
  });

  it('discards an expired pairing at the next tick without asking the core, and a failed poll with its own text', async () => {
    const { core } = fakeConnector();
    core.on('crm_connector_start_pairing', () => ({ pairingId: 'p-1', userCode: 'A', verificationUrl: `${BASE}/p`, expiresAt: new Date(Date.now() + 3000).toISOString() }));
    await mount();
    fireEvent.change(screen.getByLabelText('Talvoric address'), { target: { value: BASE } });
    await click('Connect in browser');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(core.callsOf('crm_connector_poll_pairing')).toHaveLength(0);
    expect(screen.getByRole('alert').textContent).toBe('Connection request expired. Connect again.');

    core.on('crm_connector_start_pairing', () => ({ pairingId: 'p-2', userCode: 'B', verificationUrl: `${BASE}/p`, expiresAt: new Date(Date.now() + 60_000).toISOString() }));
    core.on('crm_connector_poll_pairing', () => Promise.reject('pairing_revoked: internal detail'));
    await click('Connect in browser');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await act(() => flush(20));
    expect(screen.getByRole('alert').textContent).toBe('Connection could not be completed. Start again; your local meetings are unchanged.');
    expect(screen.queryByTestId('pairing-code')).toBeNull();
  });

  it('publishes only a reviewed preview that matches the options', async () => {
    const { core, connect } = fakeConnector();
    connect();
    await mount('meeting-1');
    expect(screen.getByText('Review for CRM')).toBeTruthy();
    await click('Prepare publication preview');
    expect(core.callsOf('crm_connector_prepare_review')).toEqual([
      { meetingId: 'meeting-1', includeTranscript: false, aiConsent: false, summaryOverride: null },
    ]);
    expect(screen.getByText('Exactly what will be published')).toBeTruthy();
    expect(screen.getByText(`${BASE} · workspace ws-7 · private to account u-3`)).toBeTruthy();
    expect(screen.getByText('No transcript or audio included.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Publish to CRM' }) as HTMLButtonElement).disabled).toBe(true);

    // An option change removes the preview, so a stale one can never be published.
    tick('Include the full transcript. Audio is never uploaded.');
    expect(screen.queryByText('Exactly what will be published')).toBeNull();
    await click('Prepare publication preview');
    expect(screen.getByText('Transcript: 1 segments — review content')).toBeTruthy();
    expect(screen.getByText(/2:05/)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Publish to CRM' }) as HTMLButtonElement).disabled).toBe(true);
    tick('I reviewed this content and destination and am authorised to publish it.');
    await click('Publish to CRM');
    expect(core.callsOf('crm_connector_publish')).toEqual([{ reviewId: 'r-1', reviewAccepted: true, sendNow: true }]);
    expect(screen.getByRole('status').textContent).toBe(
      'Published privately to your CRM account. No CRM business records were changed.',
    );
    expect(screen.queryByText('Exactly what will be published')).toBeNull();
    expect(screen.getByText('Publication queue (1)')).toBeTruthy();
    await click('Open in CRM');
    expect(core.callsOf('open_external_url')).toEqual([{ url: `${BASE}/meetings/rm%2F1` }]);
  });

  it('sends a queued snapshot through an explicit retry and removes a local copy after confirmation', async () => {
    const { core, connect } = fakeConnector();
    connect();
    await mount('meeting-1');
    fireEvent.change(screen.getByLabelText('Summary source'), { target: { value: 'custom' } });
    fireEvent.change(screen.getByPlaceholderText('Write only the information you want to share with Talvoric.'), {
      target: { value: 'Only this.' },
    });
    await click('Prepare publication preview');
    expect(core.callsOf('crm_connector_prepare_review')[0]?.summaryOverride).toBe('Only this.');
    tick('I reviewed this content and destination and am authorised to publish it.');
    await click('Queue for later');
    expect(screen.getByRole('status').textContent).toBe('Reviewed snapshot queued locally. It has not been sent.');
    expect(screen.getByText('Queued locally · not sent')).toBeTruthy();

    await click('Review retry');
    expect(screen.queryByRole('button', { name: 'Queue for later' })).toBeNull();
    await click('Remove local copy');
    expect(core.callsOf('crm_connector_remove_local_copy')).toHaveLength(0);
    await click('Confirm local removal');
    expect(core.callsOf('crm_connector_remove_local_copy')).toEqual([{ queueId: 'q-1', confirmed: true }]);
    expect(screen.queryByText('Exactly what will be published')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Local queue copy removed. Original meeting and CRM copy are unchanged.');
    expect(screen.getByText('Publication queue (0)')).toBeTruthy();
  });

  it('shows the unavailable text when the connector cannot be read, and a refusal as the core words it', async () => {
    const core = installFakeCore();
    await mount();
    expect(screen.getByRole('alert').textContent).toBe(
      'The desktop connector is unavailable. Open this screen in the updated Quorvantelix desktop app.',
    );
    core.on('crm_connector_start_pairing', () => Promise.reject('Use the HTTPS Talvoric origin only, without credentials, path or query.'));
    await click('Connect in browser');
    expect(screen.getByRole('alert').textContent).toBe('Use the HTTPS Talvoric origin only, without credentials, path or query.');
  });

  it('reports publication results and prints segment starts', () => {
    const cases: [Record<string, unknown>, { status?: string; error?: string }][] = [
      [{ status: 'queued', deliveryState: 'unknown' }, { error: expect.stringMatching(/^Delivery unconfirmed\./) as unknown as string }],
      [{ status: 'blocked', deliveryState: 'unknown', error: 'Revoked.' }, { error: 'Revoked. An earlier delivery remains unconfirmed; Talvoric may already have this snapshot.' }],
      [{ status: 'blocked', deliveryState: 'rejected' }, { error: 'Publication needs attention. Check the original connection before retrying.' }],
      [{ status: 'queued', deliveryState: 'not_sent' }, { status: 'Reviewed snapshot queued locally. It has not been sent.' }],
    ];
    for (const [item, expected] of cases) expect(reportOf({ id: 'q', ...item } as never)).toEqual(expected);
    expect([125_400, 0, 59_999, 3_600_000].map(segmentStart)).toEqual(['2:05', '0:00', '0:59', '60:00']);
  });
});
