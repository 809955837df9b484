"""The request/reply server a developer would write with pika (Debian's
python3-pika), with the tillpod's queue settings: durable classic queue,
prefetch 1, exclusive consumer, manual acknowledgement.

Usage: /usr/bin/python3 bench/pika_server.py PORT QUEUE
"""
import sys

import pika


def main():
    port, queue = int(sys.argv[1]), sys.argv[2]
    parameters = pika.ConnectionParameters(
        host="127.0.0.1", port=port, credentials=pika.PlainCredentials("guest", "guest"), heartbeat=10)
    connection = pika.BlockingConnection(parameters)
    channel = connection.channel()
    channel.queue_declare(queue=queue, durable=True, arguments={"x-queue-type": "classic"})
    channel.basic_qos(prefetch_count=1)

    def on_request(ch, method, properties, body):
        reply = b"v0.1.1\n" if body == b"version" else b"unknown action"
        ch.basic_publish(exchange="", routing_key=properties.reply_to or "",
                         properties=pika.BasicProperties(content_type="text/plain",
                                                         correlation_id=properties.correlation_id),
                         body=reply)
        ch.basic_ack(delivery_tag=method.delivery_tag)

    channel.basic_consume(queue=queue, on_message_callback=on_request, exclusive=True,
                          consumer_tag="consumer-" + queue)
    channel.start_consuming()


if __name__ == "__main__":
    main()
