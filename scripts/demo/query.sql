SELECT "Orders"."Order Id" AS "Order Id", "Orders"."Customer" AS "Customer", "Orders"."Amount" AS "Amount", "Orders"."Order Date" AS "Order Date" FROM "Sales"."Orders"
