// What the client has no call for, sent through the client's own socket and matched to its
// answer as the client matches its own requests (its encoders, its invoke IDs); and datagrams
// from a raw UDP socket, for what no client would send.
import { createSocket } from 'node:dgram';
import asn1 from '@bacnet-js/client/dist/lib/asn1.js';
import apdu from '@bacnet-js/client/dist/lib/apdu.js';
import npdu from '@bacnet-js/client/dist/lib/npdu.js';
import * as bacnet from '@bacnet-js/client';
import { keepSeed } from './bacnet_site.mjs';

export { asn1 };

export async function confirmedRequest(client, receiver, service, encodeData) {
  const buffer = client._getApduBuffer(receiver);
  npdu.encode(buffer, bacnet.NpduControlPriority.NORMAL_MESSAGE | bacnet.NpduControlBit.EXPECTING_REPLY, receiver,
    null, 0xff, 0, 0);
  const invokeId = client._getInvokeId();
  apdu.encodeConfirmedServiceRequest(buffer, bacnet.PduType.CONFIRMED_REQUEST, service,
    bacnet.MaxSegmentsAccepted.SEGMENTS_0, bacnet.MaxApduLengthAccepted.OCTETS_1476, invokeId, 0, 0);
  encodeData(buffer);
  client.sendBvlc(receiver, buffer);
  await client._requestManager.add(invokeId);
}

// LifeSafetyOperation (service 27) on a device, for the device as a whole.
export async function lifeSafetyOperation(client, receiver, operation) {
  await confirmedRequest(client, receiver, 27, (buffer) => {
    asn1.encodeContextUnsigned(buffer, 0, 7);
    asn1.encodeContextCharacterString(buffer, 1, 'bms operator');
    asn1.encodeContextEnumerated(buffer, 2, operation);
  });
}

// WriteProperty of Notification Class 1's recipient list: each recipient a B/IP address and
// port on the local network, every day all day, every transition.
export async function writeRecipients(client, receiver, recipients) {
  await confirmedRequest(client, receiver, 15, (buffer) => {
    asn1.encodeContextObjectId(buffer, 0, 15, 1);
    asn1.encodeContextEnumerated(buffer, 1, 102);
    asn1.encodeOpeningTag(buffer, 3);
    for (const { host, port, process, confirmed } of recipients) {
      asn1.encodeApplicationBitstring(buffer, { bitsUsed: 7, value: [0x7f] });
      asn1.encodeApplicationTime(buffer, new Date(2000, 0, 1, 0, 0, 0, 0));
      asn1.encodeApplicationTime(buffer, new Date(2000, 0, 1, 23, 59, 59, 990));
      asn1.encodeOpeningTag(buffer, 1);
      asn1.encodeApplicationUnsigned(buffer, 0);
      const octets = [...host.split('.').map(Number), port >> 8, port & 255];
      asn1.encodeApplicationOctetString(buffer, octets, 0, octets.length);
      asn1.encodeClosingTag(buffer, 1);
      asn1.encodeApplicationUnsigned(buffer, process);
      asn1.encodeApplicationBoolean(buffer, confirmed);
      asn1.encodeApplicationBitstring(buffer, { bitsUsed: 3, value: [0x07] });
    }
    asn1.encodeClosingTag(buffer, 3);
  });
}

// A UDP socket that sends datagrams as they are and collects what comes back.
export class RawSocket {
  async open() {
    this.socket = createSocket('udp4');
    this.received = [];
    this.socket.on('message', (message) => this.received.push(message));
    await new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
  }

  // Sends `bytes` to `port` and gives what came back within `wait` ms.
  async exchange(port, bytes, wait = 300) {
    this.received = [];
    keepSeed(Buffer.from(bytes));
    await new Promise((resolve) => this.socket.send(Buffer.from(bytes), port, '127.0.0.1', resolve));
    await new Promise((resolve) => setTimeout(resolve, wait));
    return this.received;
  }

  close() {
    this.socket.close();
  }
}
